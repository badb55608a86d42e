// Inline messages: a small message carried inside its own announcement.
//
// A message of one segment, at most kMaxInlinePayload bytes, is announced with the segment's
// content appended to the range text: "{base}{first}-{last} i{hex}", hex being the lower-case
// hexadecimal text of the segment content (header and payload) exactly as the Data holds it. A
// peer that knows this takes the segment from the announcement and skips the fetch; a peer that
// does not reads the range as always (what follows the second number is ignored, and hex has no
// "/", so the segment base is unchanged) and fetches the segment, which the writer still puts.
//
// Pure functions over bytes; no state, any thread.
#pragma once
#include "varnel/announcement.hpp"

#include <cstdint>
#include <string>

namespace inline_message {

// Largest payload sent inline: small messages only, so that an announcement stays one small packet.
constexpr int kMaxInlinePayload = 1024;

// The text to append to the range text of a message of len bytes that starts at segment seq:
// empty when the message does not go inline (too long, or empty).
std::string suffix(uint32_t seq, const char* data, int len);

// The segment content carried by the announcement whose parameters value is given (the range
// already read into range): true and the content in segment when there is a well-formed one
// for exactly the one announced segment. why says what is wrong when there is a bad one
// (otherwise it stays empty: an announcement without inline content).
bool take(const uint8_t* value, size_t size, const AnnouncedRange& range, std::string& segment, std::string& why);

}  // namespace inline_message
