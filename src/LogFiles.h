#pragma once

// Opens the three log files again at their paths (SIGHUP): after a rotation that moved them away, new
// files are made there and the moved ones are written no more. Lines queued before the call go to the
// new files too. A file that cannot be opened again stays in use as it was.
void reopenLogs();
