// Arbitrary bytes as a signing service reply and as a request body (the
// development service reads those): the readers must not crash, and a
// request that reads back must write out and read back to the same fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "pkg/client/sign.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorin;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)client::unmarshalPKCS7Resp(in);
  auto req = client::unmarshalPKCS7Req(in);
  if (!req) return 0;
  (void)client::encodeForm(client::signForm(*req, "appid", "0"));
  auto again = client::unmarshalPKCS7Req(client::marshalPKCS7Req(*req));
  if (!again || again->packageInfo != req->packageInfo || again->trustPid != req->trustPid ||
      again->certNumber != req->certNumber || again->data != req->data ||
      again->chunkData != req->chunkData || again->p7Sign != req->p7Sign ||
      again->tsaType != req->tsaType) {
    std::abort();
  }
  return 0;
}
