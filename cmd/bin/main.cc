// Process entry: options, configuration, logger, image library, version line,
// then the application.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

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

}  // namespace

int main(int argc, char** argv) {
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
  if (auto st = application.Start(); !st) {
    if (st.error().Is(app::StartupAborted())) {
      std::fflush(stdout);
      std::_Exit(1);
    }
    Fatal(st.error().Text());
  }

  imaging::Terminus();
  return 0;
}
