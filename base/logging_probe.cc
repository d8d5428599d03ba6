// Writes log records for logging_probe_check.py, which reads them with
// tools independent of this library (protoc, Python's own formatting and
// clock, addr2line, strace).
//
//   logging_probe encode         one line per insertion case:
//                                name, hex of the encoded values, the text
//   logging_probe prefix         one INFO record on stderr; its thread id on
//                                stdout
//   logging_probe threads N M    N threads each write M records to stderr
//   logging_probe fatal          a FATAL record from FailingFunction, called
//                                by CallerOfFailingFunction
//   logging_probe status TEXT    the status-file message TEXT
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <functional>
#include <iomanip>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "base/logging.h"

namespace {

// Prints each entry: its encoded values in hex and its message.
class EncodingSink : public base_logging::LogSink {
 public:
  void send(const Entry& entry) override {
    encoded.assign(entry.encoded, entry.encoded_len);
    message.assign(entry.message, entry.message_len);
  }
  std::string encoded, message;
};

std::string Hex(const std::string& bytes) {
  std::string out;
  char digits[3];
  for (unsigned char c : bytes) {
    snprintf(digits, sizeof digits, "%02x", c);
    out += digits;
  }
  return out;
}

int Encode() {
  char mutable_text[] = "mutable";
  const std::string non_constant = "built at run time";
  struct Case {
    const char* name;
    std::function<void(base_logging::LogMessage&)> insert;
  } cases[] = {
      {"int_min", [](auto& m) { m << std::numeric_limits<int>::min(); }},
      {"int64_min",
       [](auto& m) { m << std::numeric_limits<long long>::min(); }},
      {"int64_max",
       [](auto& m) { m << std::numeric_limits<long long>::max(); }},
      {"uint64_max",
       [](auto& m) { m << std::numeric_limits<unsigned long long>::max(); }},
      {"zero", [](auto& m) { m << 0; }},
      {"hex", [](auto& m) { m << std::hex << 255; }},
      {"oct", [](auto& m) { m << std::oct << 8u; }},
      {"bool_true", [](auto& m) { m << true; }},
      {"bool_false", [](auto& m) { m << false; }},
      {"char", [](auto& m) { m << 'q'; }},
      {"double", [](auto& m) { m << 3.14159265358979; }},
      {"double_precision", [](auto& m) { m << std::setprecision(3) << 2.0 / 3; }},
      {"double_fixed",
       [](auto& m) { m << std::fixed << std::setprecision(2) << 1234.5678; }},
      {"double_scientific",
       [](auto& m) { m << std::scientific << std::setprecision(4) << 0.000123; }},
      {"double_precision_cap",
       [](auto& m) { m << std::setprecision(1000) << 0.1; }},
      {"literal", [](auto& m) { m << "Go, literal"; }},
      {"non_constant_array", [&](auto& m) { m << mutable_text; }},
      {"std_string", [&](auto& m) { m << non_constant; }},
      {"manipulator_endl", [](auto& m) { m << std::endl; }},
      {"pointer", [](auto& m) { m << reinterpret_cast<void*>(0xbeef); }},
  };
  for (const Case& c : cases) {
    EncodingSink sink;
    {
      base_logging::LogMessage record(__FILE__, __LINE__);
      record.OutputToSink(&sink, false);
      c.insert(record);
    }
    printf("%s\t%s\t%s\n", c.name, Hex(sink.encoded).c_str(),
           Hex(sink.message).c_str());
  }
  return 0;
}

int Prefix() {
  LOG(INFO) << "probe record";
  printf("%ld %d\n", static_cast<long>(syscall(SYS_gettid)), __LINE__ - 1);
  return 0;
}

int Threads(int threads, int records) {
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([t, records] {
      for (int i = 0; i < records; ++i) {
        LOG(INFO) << "thread " << t << " record " << i << " padding "
                  << std::string(t * 7 % 50, '.');
      }
    });
  }
  for (std::thread& w : workers) w.join();
  return 0;
}

__attribute__((noinline)) void FailingFunction(int depth) {
  LOG(FATAL) << "probe fatal at depth " << depth;
}

__attribute__((noinline)) void CallerOfFailingFunction() {
  FailingFunction(1);
  asm volatile("");  // keeps the call a call, not a jump
}

int Status(const char* text) {
  PellStatusMessage(text);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "encode") return Encode();
  if (mode == "prefix") return Prefix();
  if (mode == "threads" && argc == 4) {
    return Threads(atoi(argv[2]), atoi(argv[3]));
  }
  if (mode == "fatal") {
    CallerOfFailingFunction();
    return 0;
  }
  if (mode == "status" && argc == 3) return Status(argv[2]);
  fprintf(stderr,
          "usage: logging_probe encode|prefix|threads N M|fatal|status TEXT\n");
  return 2;
}
