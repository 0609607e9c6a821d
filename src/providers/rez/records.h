// The replies of the rez queue that the provider reads: submission, status and the image outputs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "serde/schema.h"

namespace vornex::providers::rez {

// Holds the replies of the queue as plain structs and gives each one a `serde_schema` overload
// that ties JSON keys to members. The overload is chosen by `tag_t<T>`, so a nested type such as
// Metrics inside StatusResponse needs an overload of its own. Optional members must be tested
// before use: an empty one is not the same as a zero or an empty string.
struct QueueSubmitResponse {
  std::string request_id;
  std::optional<std::string> response_url;
  std::optional<std::string> status_url;
  std::optional<std::string> cancel_url;
};

struct Metrics {
  std::optional<double> inference_time;  // seconds
};

struct StatusResponse {
  // Kept as text instead of an enum, so a status nobody foresaw can still be held here;
  // `job_status_of` decides what it means.
  std::string status;
  std::optional<std::string> error;
  // Two levels can be empty, the metrics and the `inference_time` inside them, so check both
  // before reading the seconds.
  std::optional<Metrics> metrics;
  // Position 0 is a value of its own, distinct from a reply without a position.
  std::optional<std::uint32_t> queue_position;
  std::optional<std::string> response_url;
};

struct Image {
  std::optional<std::string> url;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::string> content_type;
};

struct ImageOutput {
  std::vector<Image> images;
};

struct UpscaleOutput {
  Image image;
};

constexpr auto serde_schema(serde::tag_t<QueueSubmitResponse>) {
  using T = QueueSubmitResponse;
  return serde::record<T>("RezQueueSubmitResponse", serde::field("request_id", &T::request_id),
                          serde::field("response_url", &T::response_url),
                          serde::field("status_url", &T::status_url),
                          serde::field("cancel_url", &T::cancel_url));
}
constexpr auto serde_schema(serde::tag_t<Metrics>) {
  return serde::record<Metrics>("RezMetrics",
                                serde::field("inference_time", &Metrics::inference_time));
}
constexpr auto serde_schema(serde::tag_t<StatusResponse>) {
  using T = StatusResponse;
  return serde::record<T>("RezStatusResponse", serde::field("status", &T::status),
                          serde::field("error", &T::error), serde::field("metrics", &T::metrics),
                          serde::field("queue_position", &T::queue_position),
                          serde::field("response_url", &T::response_url));
}
constexpr auto serde_schema(serde::tag_t<Image>) {
  using T = Image;
  return serde::record<T>("RezImage", serde::field("url", &T::url),
                          serde::field("width", &T::width), serde::field("height", &T::height),
                          serde::field("content_type", &T::content_type));
}
constexpr auto serde_schema(serde::tag_t<ImageOutput>) {
  // The one field marked defaulted in these schemas. The vector may be empty, so check it before
  // taking a first image.
  return serde::record<ImageOutput>("RezImageOutput",
                                    serde::field("images", &ImageOutput::images).defaulted());
}
constexpr auto serde_schema(serde::tag_t<UpscaleOutput>) {
  // Not defaulted, unlike `images` above; the image's own `url` can still be empty.
  return serde::record<UpscaleOutput>("RezUpscaleOutput",
                                      serde::field("image", &UpscaleOutput::image));
}

}  // namespace vornex::providers::rez
