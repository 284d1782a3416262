// Process entry: options, configuration, logger, image library, version line,
// then the application.
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cmd/bin/allocator.h"
#include "cmd/bin/options.h"
#include "configs/config.h"
#include "internal/api/domain/download_stuff/imaging/library.h"
#include "internal/app/app.h"
#include "pkg/logger/logger.h"

namespace {

// One line on standard error, "YYYY/MM/DD hh:mm:ss <message>", then exit 1.
[[noreturn]] void Fatal(const std::string& message) {
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::fflush(stdout);
  std::fprintf(stderr, "%s %s\n", stamp, message.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

// The signals that stop the service.
sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

// Waits for SIGTERM or SIGINT on a thread of its own and starts a graceful
// stop of `application`; `stopped` receives the signal and whether every
// request was answered in time. A second signal ends the process at once.
void WatchStopSignals(app::App& application, std::promise<std::pair<int, bool>>& stopped) {
  std::thread([&application, &stopped] {
    const sigset_t set = StopSignals();
    int sig = 0;
    if (sigwait(&set, &sig) != 0) return;
    std::thread([&application, &stopped, sig] {
      const bool in_time = application.Shutdown();
      stopped.set_value({sig, in_time});
    }).detach();
    if (sigwait(&set, &sig) != 0) return;
    std::_Exit(128 + sig);
  }).detach();
}

}  // namespace

int main(int argc, char** argv) {
  // Blocks from 1 MiB up (large request bodies, image buffers) always
  // mapped and unmapped on their own; smaller ones reuse heap memory.
  cmd::TuneAllocator(1 << 20, 16 << 20);
  // Every thread inherits the blocked stop signals; only the watcher takes
  // them.
  {
    const sigset_t set = StopSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
  }
  // Free memory left by a burst (closed connections, bodies) handed back
  // within a few seconds.
  cmd::StartAllocatorTrimmer(std::chrono::seconds(1), 16 << 20);
  std::vector<std::string_view> args(argv + 1, argv + argc);
  cmd::Options options;
  auto parsed = cmd::ParseOptions(args, options);
  if (parsed.kind != cmd::ParseOutcome::Kind::kOk) {
    if (!parsed.error.empty()) std::fprintf(stderr, "%s\n", parsed.error.c_str());
    std::fputs(cmd::UsageText(argv[0]).c_str(), stderr);
    return parsed.kind == cmd::ParseOutcome::Kind::kHelp ? 0 : 2;
  }

  configs::Config config = configs::New();
  if (auto st = pkg::config::ParseCommonConfig(options.config, config); !st) {
    Fatal("parse config err: " + st.error().Text());
  }

  const auto& l = config.Logging;
  auto logger = pkg::logger::InitLogger(
      l.Level, l.Encoding, l.Development, l.DisableCaller, l.DisableStacktrace,
      l.RequestIDFieldName, l.WriteToFile.IsEnabled, l.WriteToFile.Path, l.ApplicationName);
  if (!logger) Fatal(logger.error().Text());

  imaging::Genesis();

  const char* version = std::getenv("VERSION");
  std::printf("version: %s \n", version ? version : "");
  std::fflush(stdout);

  app::App application(std::move(config), *logger);
  std::promise<std::pair<int, bool>> stopped;
  auto stop = stopped.get_future();
  WatchStopSignals(application, stopped);
  if (auto st = application.Start(); !st) {
    if (st.error().Is(app::StartupAborted())) {
      std::fflush(stdout);
      std::_Exit(1);
    }
    Fatal(st.error().Text());
  }

  imaging::Terminus();
  if (stop.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
      stop.wait_for(std::chrono::seconds(1)) != std::future_status::ready) {
    return 0;  // the server ended without a signal
  }
  const auto [sig, in_time] = stop.get();
  const char* name = sig == SIGTERM ? "SIGTERM" : "SIGINT";
  if (in_time) {
    logger->Infof("server stopped on %s: every request answered", name);
  } else {
    logger->Warnf("server stopped on %s: requests still running at the time limit were cancelled",
                  name);
  }
  // Requests abandoned at the limit may still run on their threads: end
  // without running destructors under them.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}
