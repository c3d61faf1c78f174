// HTTP/2 frames written by hand, for tests that must send what a well-behaved
// client library never would (a stream opened out of order, frames after a
// GOAWAY) and read exactly what the server answers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tessarn::hub::testing::h2 {

inline constexpr std::string_view CLIENT_PREFACE = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

enum : std::uint8_t { DATA = 0, HEADERS = 1, RST_STREAM = 3, SETTINGS = 4, PING = 6, GOAWAY = 7 };
enum : std::uint8_t { END_STREAM = 0x1, ACK = 0x1, END_HEADERS = 0x4 };
// GOAWAY error codes. (NO_ERROR alone is a Windows macro.)
enum : std::uint32_t { GOAWAY_NO_ERROR = 0, GOAWAY_PROTOCOL_ERROR = 1 };

inline void append_u32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xff));
}

inline std::uint32_t read_u32(std::string_view bytes) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value = (value << 8) | static_cast<std::uint8_t>(bytes[i]);
  return value;
}

inline std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
  std::string out;
  const auto length = static_cast<std::uint32_t>(payload.size());
  out.push_back(static_cast<char>((length >> 16) & 0xff));
  out.push_back(static_cast<char>((length >> 8) & 0xff));
  out.push_back(static_cast<char>(length & 0xff));
  out.push_back(static_cast<char>(type));
  out.push_back(static_cast<char>(flags));
  append_u32(out, stream);
  out.append(payload);
  return out;
}

// The preface and an empty SETTINGS: what a client sends first.
inline std::string client_start() { return std::string(CLIENT_PREFACE) + frame(SETTINGS, 0, 0, ""); }

// A header block of literal fields without indexing, each naming its
// pseudo-header by its static-table index, so no encoder state is involved.
// `authority` empty: none.
inline std::string request_block(std::string_view method, std::string_view path, std::string_view authority,
                                 const std::vector<std::pair<std::string, std::string>>& fields = {}) {
  std::string block;
  const auto literal = [&block](std::uint8_t name_index, std::string_view value) {
    block.push_back(static_cast<char>(name_index));  // 0000xxxx: literal without indexing, indexed name
    block.push_back(static_cast<char>(value.size()));
    block.append(value);
  };
  literal(2, method);  // :method
  literal(6, "http");  // :scheme
  literal(4, path);    // :path
  if (!authority.empty()) literal(1, authority);
  for (const auto& [name, value] : fields) {
    block.push_back(0);  // literal without indexing, new name
    block.push_back(static_cast<char>(name.size()));
    block.append(name);
    block.push_back(static_cast<char>(value.size()));
    block.append(value);
  }
  return block;
}

inline std::string get(std::uint32_t stream, std::string_view path, std::string_view authority = "127.0.0.1") {
  return frame(HEADERS, END_STREAM | END_HEADERS, stream, request_block("GET", path, authority));
}

inline std::string goaway(std::uint32_t last_stream, std::uint32_t error = GOAWAY_NO_ERROR) {
  std::string payload;
  append_u32(payload, last_stream);
  append_u32(payload, error);
  return frame(GOAWAY, 0, 0, payload);
}

inline std::string ping(std::string_view opaque = "tessping") { return frame(PING, 0, 0, opaque.substr(0, 8)); }

struct Frame {
  std::uint8_t type;
  std::uint8_t flags;
  std::uint32_t stream;
  std::string payload;
};

// Splits whole frames off the front of `bytes`; a partial frame stays.
inline std::vector<Frame> take_frames(std::string& bytes) {
  std::vector<Frame> frames;
  std::size_t at = 0;
  while (bytes.size() - at >= 9) {
    const std::uint32_t length = (static_cast<std::uint8_t>(bytes[at]) << 16) |
                                 (static_cast<std::uint8_t>(bytes[at + 1]) << 8) |
                                 static_cast<std::uint8_t>(bytes[at + 2]);
    if (bytes.size() - at - 9 < length) break;
    frames.push_back({static_cast<std::uint8_t>(bytes[at + 3]), static_cast<std::uint8_t>(bytes[at + 4]),
                      read_u32(std::string_view(bytes).substr(at + 5)) & 0x7fffffffu, bytes.substr(at + 9, length)});
    at += 9 + length;
  }
  bytes.erase(0, at);
  return frames;
}

}  // namespace tessarn::hub::testing::h2
