/*
 * Gives access to an artifact's optional trace context: a null `trace` reads as empty texts, and
 * the setters create one on demand.
 */
#include "artifactmanager/summary.h"


namespace varnok::artifactmanager {

namespace {
// The getters return references, so the empty answer must outlive the call.
const std::string kEmpty;
}  // namespace

const std::string& artifactMeta::traceId() const { return trace ? trace->traceId : kEmpty; }
const std::string& artifactMeta::spanId() const { return trace ? trace->spanId : kEmpty; }
const std::string& artifactMeta::clientId() const { return trace ? trace->clientId : kEmpty; }

void artifactMeta::setTrace(std::string traceId_, std::string spanId_, std::string clientId_) {
  // Three empty texts read the same as no context, so none is kept.
  if (traceId_.empty() && spanId_.empty() && clientId_.empty()) {
    trace.reset();
    return;
  }
  trace = std::make_unique<traceContext>(traceContext{std::move(traceId_), std::move(spanId_), std::move(clientId_)});
}

// Writes into an existing context and leaves its other IDs alone, whereas `setTrace` replaces the
// whole object.
void artifactMeta::setSpanId(std::string spanId_) {
  if (!trace) trace = std::make_unique<traceContext>();
  trace->spanId = std::move(spanId_);
}

void artifactMeta::setClientId(std::string clientId_) {
  if (!trace) trace = std::make_unique<traceContext>();
  trace->clientId = std::move(clientId_);
}

}  // namespace varnok::artifactmanager
