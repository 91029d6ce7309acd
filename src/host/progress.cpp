/*
 * Converts progress messages to JSON objects and builds sinks that forward each converted message
 * on a channel.
 */
#include "host/progress.h"

namespace qv {

Json progress_to_json(const Progress& p) {
    Json j = Json::object();
    j["step"] = p.step;
    j["detail"] = p.detail;
    j["done"] = p.done ? Json(*p.done) : Json(nullptr);
    j["total"] = p.total ? Json(*p.total) : Json(nullptr);
    return j;
}

ProgressSink channel_sink(Channel channel) {
    // The sink owns the moved channel.
    return [channel = std::move(channel)](Progress p) { (void)channel.send(progress_to_json(p)); };
}

}  // namespace qv
