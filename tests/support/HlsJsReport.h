#pragma once

// The script end of the hls.js test pages: the page's result object `out` is printed once to the console
// as "HLSRESULT <json>", with the audio's current time, as soon as the page's condition holds (checked
// every 250 ms) or else after the given seconds. Needs `audio` and `out` defined before it.

#include <string>

namespace tavl::test {

inline std::string hlsJsReportOnce(const std::string& condition, int seconds) {
    return R"JS(let reported = false;
function report() {
  if (reported) return;
  reported = true;
  out.currentTime = audio.currentTime;
  console.log('HLSRESULT ' + JSON.stringify(out));
}
setInterval(() => {
  if ()JS" + condition + R"JS() report();
}, 250);
setTimeout(report, )JS" + std::to_string(seconds * 1000) + ");\n";
}

} // namespace tavl::test
