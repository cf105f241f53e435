#pragma once

namespace vkch::util {

/// What a codec makes of the bytes that have arrived so far: a whole message, the start of
/// one that needs more bytes, or bytes that cannot begin one. Every wire format answers so.
enum class ParseStatus { done, needMore, bad };

}  // namespace vkch::util
