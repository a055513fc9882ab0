// Request and reply bodies. The request is written by hand so that member
// order, the absence of white space and the escaping are fixed; replies and
// (on the service's side) requests are read with nlohmann/json.
#include <limits>
#include <nlohmann/json.hpp>

#include "pkg/client/sign.h"

namespace quorin::client {
namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one
// (overlong forms, surrogates and code points above U+10FFFF included).
std::size_t utf8Length(std::string_view s, std::size_t i, char32_t& cp) {
  // Bytes are compared as unsigned, since a plain char may be signed and would then never reach
  // 0xC2.
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t n;
  char32_t min;
  // C0 and C1 could only start overlong forms, 80 to BF are continuation bytes, and F5 upwards
  // would pass U+10FFFF. min is the smallest code point that needs n bytes.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() - i < n) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 80 A8 goes from 2 to 0x80 to 0x2028.
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // The lead byte alone does not rule these out: E0 80 80 decodes to 0, below min, and ED A0 80 to
  // the surrogate D800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// A JSON string literal. Besides what JSON requires, "<", ">", "&", U+2028
// and U+2029 are escaped so the body can be embedded anywhere; bytes that
// are not UTF-8 become U+FFFD.
void appendString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    char32_t cp = 0;
    std::size_t n = utf8Length(s, i, cp);
    // Only one byte is skipped, so a valid character right after a broken one is kept. A text cut
    // off after E2 80 gives two replacement characters.
    if (n == 0) {
      out += "\\ufffd";
      ++i;
    } else if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
      i += n;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  out += '"';
}

// Expects out to begin with the opening brace: a length of 1 means that no member has been written
// yet and no comma is due.
void appendMember(std::string& out, const char* key, std::string_view value) {
  if (out.size() > 1) out += ',';
  appendString(out, key);
  out += ':';
  appendString(out, value);
}

// Also strips vertical tabs and form feeds, which JSON does not count as white space and the
// parser would refuse. A blank body becomes empty and then fails to parse.
std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

using nlohmann::json;

// The library calls integers and fractions alike "number", so 1.5 for an integer is reported as
// "want integer, got number".
std::string kindOf(const json& v) { return v.type_name(); }

Error typeError(const char* key, const char* want, const json& v) {
  return Error("json: cannot read \"" + std::string(key) + "\": want " + want + ", got " +
               kindOf(v));
}

// Reads member key as text into out; a missing or null member leaves it.
Status readText(const json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return okStatus();
  if (!it->is_string()) return typeError(key, "string", *it);
  out = it->get<std::string>();
  return okStatus();
}

// Follows readText in leaving out alone when the member is missing or null. A value with a
// fraction or exponent is a type error, even 1.0.
Status readInt(const json& obj, const char* key, int& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return okStatus();
  if (it->is_number_integer()) {
    // The parser stores non-negative integers as unsigned and negative ones as signed. Each is
    // checked in its own type before narrowing, so 2147483648 is refused rather than wrapped to a
    // negative int.
    if (it->is_number_unsigned()) {
      auto v = it->get<std::uint64_t>();
      if (v <= static_cast<std::uint64_t>(std::numeric_limits<int>::max())) {
        out = static_cast<int>(v);
        return okStatus();
      }
    } else {
      auto v = it->get<std::int64_t>();
      if (v >= std::numeric_limits<int>::min() && v <= std::numeric_limits<int>::max()) {
        out = static_cast<int>(v);
        return okStatus();
      }
    }
    return Error("json: cannot read \"" + std::string(key) + "\": number out of range");
  }
  return typeError(key, "integer", *it);
}

// Turns the parser's exceptions into an Error, so none of them reach the callers. A JSON null is
// let through, and both callers read it as an object without members.
Result<json> parseObject(std::string_view body) {
  json doc;
  try {
    doc = json::parse(body.begin(), body.end());
  } catch (const json::exception& e) {
    return Error(kReplyNotJson, e.what());
  }
  if (!doc.is_object() && !doc.is_null()) {
    return Error("json: cannot read " + kindOf(doc) + " as an object");
  }
  return doc;
}

}  // namespace

std::string marshalPKCS7Req(const PKCS7Req& req) {
  std::string out = "{";
  // Only an estimate: escaping or long values in the other members may exceed it, and the string
  // then grows as usual.
  out.reserve(160 + req.packageInfo.size() + req.data.size());
  appendMember(out, "package_info", req.packageInfo);
  appendMember(out, "trust_pid", req.trustPid);
  appendMember(out, "cert_number", req.certNumber);
  appendMember(out, "data", req.data);
  appendMember(out, "chunk_data", req.chunkData);
  appendMember(out, "p7_sign", req.p7Sign);
  // Written by hand because appendMember would quote the number. The comma is unconditional, as
  // members always precede it.
  out += ",\"tsa_type\":";
  out += std::to_string(static_cast<int>(req.tsaType));
  out += '}';
  return out;
}

// Code 0 with message "ok" and sign data "QQ==" gives
// {"code":0,"message":"ok","data":{"sign_data":"QQ=="}}.
std::string marshalPKCS7Resp(const PKCS7Resp& resp) {
  std::string out = "{\"code\":" + std::to_string(resp.code);
  out += ',';
  appendString(out, "message");
  out += ':';
  appendString(out, resp.message);
  out += ",\"data\":{\"sign_data\":";
  appendString(out, resp.data.signData);
  out += "}}";
  return out;
}

Result<PKCS7Req> unmarshalPKCS7Req(std::string_view body) {
  auto doc = parseObject(trimSpace(body));
  if (!doc) return doc.error();
  PKCS7Req req;
  if (doc->is_null()) return req;
  // Only the first entry spells out std::pair; the others take their type from it. Each field
  // points into req, so readText fills the request in place, and the first member of a wrong type
  // ends the reading.
  for (auto [key, field] : {std::pair{"package_info", &req.packageInfo},
                            {"trust_pid", &req.trustPid},
                            {"cert_number", &req.certNumber},
                            {"data", &req.data},
                            {"chunk_data", &req.chunkData},
                            {"p7_sign", &req.p7Sign}}) {
    if (auto st = readText(*doc, key, *field); !st) return st.error();
  }
  // Stays 0 when tsa_type is missing or null.
  int tsa = 0;
  if (auto st = readInt(*doc, "tsa_type", tsa); !st) return st.error();
  req.tsaType = static_cast<TsaKind>(tsa);
  return req;
}

// A code other than 0 is not an error here; it is handed on in the result for the caller to judge.
Result<PKCS7Resp> unmarshalPKCS7Resp(std::string_view body) {
  auto doc = parseObject(trimSpace(body));
  if (!doc) return doc.error();
  PKCS7Resp resp;
  if (doc->is_null()) return resp;
  if (auto st = readInt(*doc, "code", resp.code); !st) return st.error();
  if (auto st = readText(*doc, "message", resp.message); !st) return st.error();
  auto data = doc->find("data");
  if (data != doc->end() && !data->is_null()) {
    // Without this test, find on an array or a string would report no member, and a malformed
    // reply would pass as one without sign data.
    if (!data->is_object()) return typeError("data", "object", *data);
    if (auto st = readText(*data, "sign_data", resp.data.signData); !st) return st.error();
  }
  return resp;
}

}  // namespace quorin::client
