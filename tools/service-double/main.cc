// service-double: the local double of the vectorising service as a program, for page and
// desktop tests. Prints the base URL on the first line of standard output, then serves
// until it gets SIGINT or SIGTERM.
//
//   service-double [--port N] [--dim D] [--key KEY=TOKEN]... [--label SHA256=LABEL]...
//                  [--fault none|401|412|500|204|few|short|badjson|latin1|hang|cut]
//                  [--delay-ms N]

#include <signal.h>

#include <cstdio>
#include <iostream>
#include <map>
#include <string>

#include "tools/service-double/service_double.h"

namespace {

bool split_pair(const std::string& text, std::string& left, std::string& right) {
  size_t eq = text.find('=');
  if (eq == std::string::npos) return false;
  left = text.substr(0, eq);
  right = text.substr(eq + 1);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using service_double::Fault;
  static const std::map<std::string, Fault> kFaults = {
      {"none", Fault::None},       {"401", Fault::Unauthorized}, {"412", Fault::RightsLimit},
      {"500", Fault::ServerError}, {"204", Fault::NoContent},    {"few", Fault::TooFewAnswers},
      {"short", Fault::ShortVec},  {"badjson", Fault::BadJson},  {"latin1", Fault::Latin1},
      {"hang", Fault::Hang},       {"cut", Fault::Cut}};
  int port = 0;
  int dim = 768;
  std::vector<std::pair<std::string, std::string>> keys, labels;
  Fault fault = Fault::None;
  int delay_ms = 0;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value = i + 1 < argc ? argv[i + 1] : "";
    std::string left, right;
    if (arg == "--port") {
      port = std::stoi(value), ++i;
    } else if (arg == "--dim") {
      dim = std::stoi(value), ++i;
    } else if (arg == "--key" && split_pair(value, left, right)) {
      keys.emplace_back(left, right), ++i;
    } else if (arg == "--label" && split_pair(value, left, right)) {
      labels.emplace_back(left, right), ++i;
    } else if (arg == "--fault" && kFaults.contains(value)) {
      fault = kFaults.at(value), ++i;
    } else if (arg == "--delay-ms") {
      delay_ms = std::stoi(value), ++i;
    } else {
      std::fprintf(stderr, "service-double: unknown argument %s\n", arg.c_str());
      return 2;
    }
  }
  // The server's threads inherit the mask, so the signals reach only `sigwait` below.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  service_double::ServiceDouble service(dim);
  for (auto& [key, token] : keys) service.add_key(key, token);
  for (auto& [hash, label] : labels) service.register_label(hash, label);
  service.set_fault(fault);
  service.set_delay(std::chrono::milliseconds(delay_ms));
  service.start(port);
  if (service.port() <= 0) {
    std::fprintf(stderr, "service-double: cannot listen on 127.0.0.1:%d\n", port);
    return 1;
  }
  std::cout << service.base_url() << std::endl;
  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  return 0;
}
