/*
 * Builds tracer providers from options and keeps the installed one in a process-wide slot. An
 * option edits a ProviderOptions, the constructor moves the result into a shared core, and
 * ForceFlush and Shutdown pass over that core's processors. Writers of the slot take a mutex,
 * while readers do a single atomic load.
 */
#include "pkg/tracing/provider.h"

#include <atomic>
#include <mutex>

namespace pkg::tracing {
namespace {

// Pairs a provider with its core so that one pointer load gives a reader both, from the same
// installation.
struct Installed {
  std::shared_ptr<TracerProvider> provider;
  std::shared_ptr<const ProviderCore> core;
};

std::mutex g_mu;
std::atomic<const Installed*> g_installed{nullptr};

}  // namespace

ProviderOption WithSampler(SamplerPtr sampler) {
  // Copies the captured sampler instead of moving it, so one option can be applied several times.
  return [s = std::move(sampler)](ProviderOptions& o) { o.sampler = s; };
}

ProviderOption WithResource(Resource resource) {
  return [r = std::move(resource)](ProviderOptions& o) { o.resource = r; };
}

ProviderOption WithSpanProcessor(std::shared_ptr<SpanProcessor> processor) {
  return [p = std::move(processor)](ProviderOptions& o) {
    // Null is skipped because ForceFlush and Shutdown dereference each entry unchecked.
    if (p) o.processors.push_back(p);
  };
}

TracerProvider::TracerProvider(ProviderOptions options) : core_(std::make_shared<ProviderCore>()) {
  core_->resource = std::move(options.resource);
  core_->sampler = options.sampler ? std::move(options.sampler) : ParentBased(AlwaysSample());
  core_->processors = std::move(options.processors);
  // Points to the same object, so a change of shut_down is seen through the const pointer too.
  core_const_ = core_;
}

// An installed provider does not get here, since SetTracerProvider keeps a reference to it; its
// owner has to call Shutdown to flush it.
TracerProvider::~TracerProvider() { (void)Shutdown(); }

Status TracerProvider::ForceFlush(const Context& ctx) {
  if (core_->shut_down.load()) return Ok();
  std::string errors;
  for (const auto& p : core_->processors) {
    if (auto st = p->ForceFlush(ctx); !st) {
      if (!errors.empty()) errors += "; ";
      errors += st.error().Text();
    }
  }
  if (!errors.empty()) return Fail(std::move(errors));
  return Ok();
}

Status TracerProvider::Shutdown() {
  // The exchange lets exactly one caller through to the processors, even if several threads call
  // at once.
  if (core_->shut_down.exchange(true)) return Ok();
  std::string errors;
  for (const auto& p : core_->processors) {
    // A failing processor does not stop the loop, so the remaining ones are still shut down.
    if (auto st = p->Shutdown(); !st) {
      if (!errors.empty()) errors += "; ";
      errors += st.error().Text();
    }
  }
  if (!errors.empty()) return Fail(std::move(errors));
  return Ok();
}

std::shared_ptr<TracerProvider> NewTracerProvider(std::span<const ProviderOption> options) {
  ProviderOptions o;
  for (const auto& opt : options) opt(o);
  return std::make_shared<TracerProvider>(std::move(o));
}

void SetTracerProvider(std::shared_ptr<TracerProvider> provider) {
  // Never destroyed: spans may still reach an installed provider while the
  // process exits.
  static auto& keep = *new std::vector<std::unique_ptr<const Installed>>();
  std::lock_guard lock(g_mu);
  if (!provider) {
    g_installed.store(nullptr, std::memory_order_release);
    return;
  }
  // Taken before the provider is moved from in the next statement.
  auto core = provider->core();
  keep.push_back(
      std::make_unique<const Installed>(Installed{std::move(provider), std::move(core)}));
  // The release store pairs with the acquire loads below: a reader that sees the pointer also sees
  // a complete entry. Growth of the vector moves only the unique_ptrs, not the entries.
  g_installed.store(keep.back().get(), std::memory_order_release);
}

std::shared_ptr<TracerProvider> GetTracerProvider() {
  const Installed* i = g_installed.load(std::memory_order_acquire);
  return i ? i->provider : nullptr;
}

namespace internal {
const ProviderCore* CurrentCore() {
  const Installed* i = g_installed.load(std::memory_order_acquire);
  return i ? i->core.get() : nullptr;
}
}  // namespace internal

}  // namespace pkg::tracing
