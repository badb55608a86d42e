// Inline messages: a small message carried inside its own announcement.
//
// A message of one segment, at most kMaxInlinePayload bytes, is announced with the segment's
// content appended to the range text: "{base}{first}-{last} i{hex}", hex being the lower-case
// hexadecimal text of the segment content (header and payload) exactly as the Data holds it. A
// peer that knows this takes the segment from the announcement and skips the fetch; a peer that
// does not reads the range as always (what follows the second number is ignored, and hex has no
// "/", so the segment base is unchanged) and fetches the segment, which the writer still puts.
//
// On a keyed stream the plain bytes must not travel beside the sealed segment: there the text
// appended is " d{hex}", hex being the segment's whole Data packet exactly as the writer put it
// (sealed and signed with the connection's keys). A peer that knows this opens it with the same
// check as a fetched segment; one that does not fetches the segment as always.
//
// Pure functions over bytes; no state, any thread.
#pragma once
#include "varnel/announcement.hpp"

#include "ndn/data.hpp"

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

// Largest Data packet sent inline on a keyed stream: a payload of kMaxInlinePayload with its
// header, name, cipher overhead and signature fits with room to spare.
constexpr size_t kMaxSealedWire = 2048;

// The text to append for a keyed stream's one-segment message whose Data packet is wire (size
// bytes): empty when it does not go inline (the payload is over kMaxInlinePayload, or the
// packet over kMaxSealedWire).
std::string sealedSuffix(int payloadLen, const uint8_t* wire, size_t size);

// The Data packet carried by a keyed stream's announcement: true and the packet in data when
// there is a well-formed one named exactly as the one announced segment ({base}{first}). why as
// for take. Its signature is not checked here: that is the receive channel's job.
bool takeSealed(const uint8_t* value, size_t size, const AnnouncedRange& range, ndn::Data& data, std::string& why);

// Whether an opened segment content (header and payload) is that of the announced one-segment
// message; why says what is wrong otherwise.
bool matchesRange(const char* segment, size_t size, const AnnouncedRange& range, std::string& why);

}  // namespace inline_message
