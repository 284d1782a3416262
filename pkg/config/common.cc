/*
 * Fills the common configuration record from a loaded value tree and answers questions about its
 * gRPC client entries. Decode copies settings by dotted path; a key that is absent leaves the
 * field as it was, so the defaults in the record survive. Conversion problems do not stop Decode:
 * they collect in the Values object, whose error() has to be checked afterwards.
 * ValidateServicesGRPC is a separate check that makes sense only once the entries are filled.
 */
#include "pkg/config/common.h"

#include "pkg/core/format.h"
#include "pkg/core/strings.h"
#include "pkg/core/uuid.h"

namespace pkg::config {

Common NewCommonConfig() {
  Common c;
  c.startAt_ = std::chrono::system_clock::now();
  c.serviceID_ = NewUuidString();
  return c;
}

bool Common::IsDevEnv() const { return EqualFold(Mode, "dev"); }

std::shared_ptr<GRPCClient> Common::GetServicesGRPCByName(const std::string& name) const {
  auto it = Services.GRPC.find(name);
  return it == Services.GRPC.end() ? nullptr : it->second;
}

// Collects problems in three passes instead of stopping at the first. One entry can be reported
// twice: with b null and names {a, c}, b is both nil and extra.
Status Common::ValidateServicesGRPC(const std::vector<std::string>& names) const {
  std::vector<std::string> problems;
  for (const auto& [name, entry] : Services.GRPC) {
    if (!entry) problems.push_back(Sprintf("grpc service %s is nil", name));
  }
  for (const auto& [name, entry] : Services.GRPC) {
    bool wanted = false;
    for (const auto& n : names) wanted = wanted || n == name;
    if (!wanted) problems.push_back(Sprintf("grpc service %s extra data in config", name));
  }
  for (const auto& n : names) {
    // A null entry still counts as present here, because the first loop has already reported it.
    if (!Services.GRPC.contains(n)) {
      problems.push_back(Sprintf("grpc service %s not found in config", n));
    }
  }
  if (problems.empty()) return Ok();
  std::string list = "[";
  for (size_t i = 0; i < problems.size(); ++i) {
    if (i > 0) list.push_back(' ');
    list.append(problems[i]);
  }
  list.push_back(']');
  return Fail(Sprintf("grpc services are not valid: %s", list));
}

void Common::Decode(Values& v) {
  v.Read("mode", Mode);

  v.Read("logging.level", Logging.Level);
  v.Read("logging.encoding", Logging.Encoding);
  v.Read("logging.development", Logging.Development);
  v.Read("logging.disableCaller", Logging.DisableCaller);
  v.Read("logging.disableStacktrace", Logging.DisableStacktrace);
  v.Read("logging.requestIDFieldName", Logging.RequestIDFieldName);
  v.Read("logging.writeToFile.isEnabled", Logging.WriteToFile.IsEnabled);
  v.Read("logging.writeToFile.path", Logging.WriteToFile.Path);
  v.Read("logging.applicationName", Logging.ApplicationName);

  v.Read("listen.http.host", Listen.Http.Host);
  v.Read("listen.http.port", Listen.Http.Port);
  v.Read("listen.http.ssl.isEnabled", Listen.Http.SSL.IsEnabled);
  // The file has a server level under ssl that the record leaves out, so path and field differ in
  // depth here.
  v.Read("listen.http.ssl.server.cert", Listen.Http.SSL.Cert);
  v.Read("listen.http.ssl.server.privateKey", Listen.Http.SSL.PrivateKey);
  v.Read("listen.http.security.corsAllowOrigin", Listen.Http.Security.CorsAllowOrigin);
  v.Read("listen.http.security.corsAllowHeaders", Listen.Http.Security.CorsAllowHeaders);
  v.Read("listen.http.shutdownTimeout", Listen.Http.ShutdownTimeout);
  v.Read("listen.http.trustedProxies", Listen.Http.TrustedProxies);
  v.Read("listen.pprof.isEnabled", Listen.Pprof.IsEnabled);
  v.Read("listen.pprof.host", Listen.Pprof.Host);
  v.Read("listen.pprof.port", Listen.Pprof.Port);

  auto& t = Infrastructure.TracingMain;
  v.Read("infrastructure.tracing.main.isEnabled", t.IsEnabled);
  v.Read("infrastructure.tracing.main.host", t.Host);
  v.Read("infrastructure.tracing.main.applicationName", t.ApplicationName);
  v.Read("infrastructure.tracing.main.samplerTraceIDRatioBased", t.SamplerTraceIDRatioBased);

  auto& s3 = Infrastructure.S3Main;
  v.Read("infrastructure.s3.main.host", s3.Host);
  v.Read("infrastructure.s3.main.accessKey", s3.AccessKey);
  v.Read("infrastructure.s3.main.secretKey", s3.SecretKey);
  v.Read("infrastructure.s3.main.bucketName", s3.BucketName);
  v.Read("infrastructure.s3.main.useSSL", s3.UseSSL);
  v.Read("infrastructure.s3.main.insecureSkipVerify", s3.InsecureSkipVerify);

  // Keys gives the names in lower case, as the tree stores them, so names passed to
  // GetServicesGRPCByName must be in lower case too.
  for (const std::string& name : v.Keys("services.grpc")) {
    const std::string base = "services.grpc." + name;
    const auto* node = v.Find(base);
    if (node == nullptr || node->kind != Values::Node::Kind::kMap) {
      // A bare name or a plain text value keeps its key with a null entry, which lets validation
      // tell it from a missing one; an empty map {} goes on and gets an entry with default
      // settings.
      Services.GRPC[name] = nullptr;
      continue;
    }
    auto entry = std::make_shared<GRPCClient>();
    v.Read(base + ".hosts", entry->Hosts);
    v.Read(base + ".requestTimeOut", entry->RequestTimeOut);
    v.Read(base + ".callTimeOut", entry->CallTimeOut);
    v.Read(base + ".tokenCacheTTL", entry->TokenCacheTTL);
    v.Read(base + ".ssl.isEnabled", entry->SSL.IsEnabled);
    v.Read(base + ".ssl.client.cert", entry->SSL.ClientCert);
    v.Read(base + ".ssl.client.privateKey", entry->SSL.ClientPrivateKey);
    v.Read(base + ".ssl.server.insecureSkipVerify", entry->SSL.ServerInsecureSkipVerify);
    Services.GRPC[name] = std::move(entry);
  }
}

}  // namespace pkg::config
