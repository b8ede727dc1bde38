#pragma once

// The sources that need no encoder, started and stopped to follow the configuration.

class HTTPStreamingServer;

// The sources that the server feeds itself, brought in line with the current configuration (at
// start-up and on every reload) on the given server, whose worker runs them: relay mounts pulled around
// the clock, and mounts of type "file". Each starts what a configured mount lacks and stops what a
// mount no longer wants.
void updatePersistentRelays(HTTPStreamingServer& server);
void updateLoopedAudioFileSources(HTTPStreamingServer& server);
