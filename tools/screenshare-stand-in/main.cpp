// The screen-share stand-in. It reads two lines (token, call key) from standard input and
// writes {"pid", "args", "token", "key"} as one JSON line to the file that
// MAVO_SCREENSHARE_REPORT names, then acts as MAVO_SCREENSHARE_MODE says:
//   (unset) "run": stays until its input ends or it is told to stop (SIGTERM);
//   "exit": ends at once with code 0; "fail": ends at once with code 3.
// It captures and publishes nothing.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include <unistd.h>

namespace {

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  std::string token, key;
  std::getline(std::cin, token);
  std::getline(std::cin, key);
  const char* report = std::getenv("MAVO_SCREENSHARE_REPORT");
  if (report) {
    std::string line = "{\"pid\":" + std::to_string(::getpid()) + ",\"args\":[";
    for (int i = 1; i < argc; ++i) line += (i > 1 ? "," : "") + quoted(argv[i]);
    line += "],\"token\":" + quoted(token) + ",\"key\":" + quoted(key) + "}\n";
    // Written whole, then renamed: a reader never sees half a line.
    std::string part = std::string(report) + ".part";
    {
      std::ofstream out(part, std::ios::app);
      out << line;
    }
    std::string tmp = std::string(report) + ".tmp";
    {
      std::ifstream all(part);
      std::ofstream(tmp, std::ios::trunc) << all.rdbuf();
    }
    std::rename(tmp.c_str(), report);
  }
  const char* mode = std::getenv("MAVO_SCREENSHARE_MODE");
  const std::string m = mode ? mode : "run";
  if (m == "exit") return 0;
  if (m == "fail") return 3;
  // Running: until the messenger closes our input or stops us.
  char c;
  while (std::cin.get(c)) {
  }
  return 0;
}
