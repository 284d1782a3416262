// platform-standin: serves the stand-in of the platform's gRPC services.
//
//   platform-standin -seed FILE [-listen HOST:PORT] [-max-calls N] [-port-file FILE]
//                    [-tls-cert FILE -tls-key FILE [-tls-client-ca FILE]]
//   platform-standin dump ADDRESS            prints the state as JSON
//   platform-standin calls ADDRESS [METHOD]  prints the received calls as JSON
//   platform-standin inject ADDRESS METHOD CODE [MESSAGE [DELAY_MS [TIMES]]]
//   platform-standin reset ADDRESS
//
// The server runs until SIGINT or SIGTERM.
#include <google/protobuf/util/json_util.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "devtools/platform-standin/standin.h"

namespace {

constexpr const char* kUsage =
    "usage: platform-standin -seed FILE [-listen HOST:PORT] [-max-calls N] [-port-file FILE]\n"
    "                        [-tls-cert FILE -tls-key FILE [-tls-client-ca FILE]]\n"
    "       platform-standin dump ADDRESS\n"
    "       platform-standin calls ADDRESS [METHOD]\n"
    "       platform-standin inject ADDRESS METHOD CODE [MESSAGE [DELAY_MS [TIMES]]]\n"
    "       platform-standin reset ADDRESS\n";

// Read and write end of the pipe that carries the stop request from the signal handler to main.
// Both are -1 until main opens the pipe.
int g_stop_pipe[2] = {-1, -1};

// Runs in signal context, where only async-signal-safe calls are allowed. write is one of them and
// a gRPC shutdown is not, so the handler just sends a byte and main does the rest.
void OnStopSignal(int) {
  const char byte = 1;
  [[maybe_unused]] auto n = write(g_stop_pipe[1], &byte, 1);
}

// Returns 2 so that a caller can pass the result straight on as the exit status; a failed call or
// a failed start gives 1 instead.
int Usage(const std::string& problem) {
  if (!problem.empty()) std::cerr << "platform-standin: " << problem << "\n";
  std::cerr << kUsage;
  return 2;
}

bool ReadFile(const std::string& path, std::string& out) {
  std::ifstream in(path);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  out = s.str();
  return true;
}

int PrintJSON(const google::protobuf::Message& message) {
  std::string json;
  google::protobuf::util::JsonPrintOptions options;
  options.add_whitespace = true;
  // Keeps the field names as the .proto file spells them; the default would turn them into
  // lowerCamelCase.
  options.preserve_proto_field_names = true;
  if (!google::protobuf::util::MessageToJsonString(message, &json, options).ok()) {
    std::cerr << "platform-standin: cannot write JSON\n";
    return 1;
  }
  std::cout << json;
  return 0;
}

// The inspection commands: one Control call to a running stand-in.
int Inspect(const std::vector<std::string>& args) {
  if (args.size() < 2) return Usage("missing address");
  auto stub = platform_standin::Control::NewStub(
      grpc::CreateChannel(args[1], grpc::InsecureChannelCredentials()));
  grpc::ClientContext ctx;
  // The deadline is a point in time, not a duration. It makes an address that does not answer end
  // in an error after ten seconds.
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  grpc::Status status;
  google::protobuf::Empty empty;
  if (args[0] == "inject") {
    if (args.size() < 4) return Usage("inject needs ADDRESS METHOD CODE");
    platform_standin::Injection rule;
    rule.set_method(args[2]);
    // std::stoi and std::stoul throw both on text that does not start with a number and on
    // overflow; either ends in the usage error before any call is made.
    try {
      rule.set_code(std::stoi(args[3]));
      if (args.size() > 4) rule.set_message(args[4]);
      if (args.size() > 5) rule.set_delay_ms(static_cast<uint32_t>(std::stoul(args[5])));
      if (args.size() > 6) rule.set_times(static_cast<uint32_t>(std::stoul(args[6])));
    } catch (const std::exception&) {
      return Usage("CODE, DELAY_MS and TIMES are numbers");
    }
    status = stub->Inject(&ctx, rule, &empty);
    if (status.ok()) return 0;
  } else if (args[0] == "reset") {
    // Empty has no fields, so one object can be request and reply at once.
    status = stub->Reset(&ctx, empty, &empty);
    if (status.ok()) return 0;
  } else if (args[0] == "dump") {
    platform_standin::State state;
    status = stub->Dump(&ctx, empty, &state);
    if (status.ok()) return PrintJSON(state);
  } else {
    // main lets only four command words through, so what is left here is "calls". Without METHOD
    // the request's method stays empty.
    platform_standin::CallsRequest req;
    if (args.size() > 2) req.set_method(args[2]);
    platform_standin::CallsReply reply;
    status = stub->Calls(&ctx, req, &reply);
    if (status.ok()) return PrintJSON(reply);
  }
  std::cerr << "platform-standin: " << status.error_message() << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // A command word counts only as the first argument; otherwise the arguments are read as server
  // flags.
  if (!args.empty() &&
      (args[0] == "dump" || args[0] == "calls" || args[0] == "inject" || args[0] == "reset")) {
    return Inspect(args);
  }

  // Flags are stored under their names with the dash, as typed. Only those with a default are
  // present from the start, so contains() tells whether one of the others was given.
  std::map<std::string, std::string> flags = {{"-listen", "127.0.0.1:19090"},
                                              {"-max-calls", "10000"}};
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-h" || a == "-help" || a == "--help") {
      std::cout << kUsage;
      return 0;
    }
    if (a == "-seed" || a == "-listen" || a == "-max-calls" || a == "-port-file" ||
        a == "-tls-cert" || a == "-tls-key" || a == "-tls-client-ca") {
      if (i + 1 >= args.size()) return Usage("missing value of " + a);
      flags[a] = args[++i];
    } else {
      return Usage("unknown argument " + a);
    }
  }
  if (!flags.contains("-seed")) return Usage("-seed is required");

  // The seed is loaded before the server starts, so a bad document ends the process with nothing
  // listening.
  auto seed = standin::LoadSeed(flags["-seed"]);
  if (!seed) {
    std::cerr << "platform-standin: " << seed.error().Text() << "\n";
    return 1;
  }
  standin::Options options;
  try {
    options.max_calls = std::stoul(flags["-max-calls"]);
  } catch (const std::exception&) {
    return Usage("-max-calls must be a number");
  }

  std::shared_ptr<grpc::ServerCredentials> creds = grpc::InsecureServerCredentials();
  // Either flag alone turns TLS on. Looking up the absent one gives an empty path, which cannot be
  // read, so half a pair ends in the usage error and not in a plaintext server.
  if (flags.contains("-tls-cert") || flags.contains("-tls-key")) {
    grpc::SslServerCredentialsOptions ssl;
    grpc::SslServerCredentialsOptions::PemKeyCertPair pair;
    if (!ReadFile(flags["-tls-cert"], pair.cert_chain) ||
        !ReadFile(flags["-tls-key"], pair.private_key)) {
      return Usage("cannot read -tls-cert or -tls-key");
    }
    ssl.pem_key_cert_pairs.push_back(pair);
    if (flags.contains("-tls-client-ca")) {
      if (!ReadFile(flags["-tls-client-ca"], ssl.pem_root_certs)) {
        return Usage("cannot read -tls-client-ca");
      }
      // With a client CA, a client must present a certificate that verifies against it or the
      // handshake fails; without the flag, no client certificate is asked for.
      ssl.client_certificate_request = GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY;
    }
    creds = grpc::SslServerCredentials(ssl);
  }

  auto running = standin::Serve(std::make_unique<standin::StandIn>(std::move(*seed), options),
                                flags["-listen"], creds);
  if (!running) {
    std::cerr << "platform-standin: " << running.error().Text() << "\n";
    return 1;
  }
  // Written only after Serve has succeeded; a failed start returns before this and writes no port.
  if (flags.contains("-port-file")) {
    std::ofstream(flags["-port-file"]) << running->port << "\n";
  }
  // std::endl also flushes, which matters when the output goes to a pipe: main blocks soon after
  // and the line would otherwise sit in the buffer.
  std::cout << "platform-standin listening on " << running->address() << std::endl;

  // SIGINT and SIGTERM, whichever thread takes them, wake this thread
  // through a pipe.
  if (pipe(g_stop_pipe) != 0) return 1;
  // The handlers go in only once the pipe exists, because a signal before that would write to
  // descriptor -1 and be lost. Until this point the signals keep the action the process started
  // with.
  struct sigaction action = {};
  action.sa_handler = OnStopSignal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  char byte;
  // Blocks until the handler's byte arrives. The handlers are set without SA_RESTART, so a signal
  // taken on this thread can make read fail with EINTR; the next round then finds the byte.
  while (read(g_stop_pipe[0], &byte, 1) < 0 && errno == EINTR) {
  }
  // Calls still running get two seconds to finish and are cancelled after that.
  running->server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  return 0;
}
