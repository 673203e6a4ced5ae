#pragma once

#include <json/json.h>

#include <cstdint>
#include <string>

class PixelOverlayModel;

// What the outputs that draw into an overlay model share.

// The model an output entry without a model name draws into: "FB - " + its
// "device" (a leading "/dev/" dropped), a framebuffer model of the entry's
// "width" and "height" made with `extra`'s members when no model has that
// name yet (one of that name is used as it is). Empty when the entry lacks
// one of the three keys or one is 0 or empty. Throws JsonTypeError for a
// key of the wrong type.
std::string LegacyFrameBufferModel(const Json::Value& entry, const Json::Value& extra);

// Whether the model's doOverlay, handed a buffer of `bytes` bytes, stays
// inside it; when not, says so in the log, naming the buffer as `buffer`.
bool OverlayFitsBuffer(const PixelOverlayModel& model, int64_t bytes, const std::string& buffer);
