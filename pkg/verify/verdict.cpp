/*
 * Words outcomes for reports and decides whether signed properties belong to the content, which
 * verifyPackage and verifyElf ask only once the signature has passed.
 */
#include "pkg/binding/binding.h"
#include "pkg/verify/verify.h"

namespace quorin::verify {

std::string_view outcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::kVerified:
      return "verified";
    case Outcome::kUnsigned:
      return "unsigned";
    case Outcome::kRefused:
      // Shares the final return, so a value outside the enum also reads as refused.
      break;
  }
  return "refused";
}

Status checkContentBinding(const properties::Properties& properties, std::string_view wanted,
                           std::optional<std::string_view> weaker, bool allowUnbound,
                           const std::function<Result<std::string>(std::string_view)>& expected) {
  const std::optional<std::string>& carried = properties.contentBinding;
  if (!carried) {
    if (!allowUnbound) return Error(binding::kMissing);
    return {};
  }
  std::string_view prefix = wanted;
  if (weaker && carried->starts_with(*weaker)) {
    if (!allowUnbound) return Error(binding::kPartial);
    prefix = *weaker;
  }
  // Call this at most once: verifyElf's callback moves its early digest out, leaving a second call
  // a moved-from value.
  auto want = expected(prefix);
  if (!want) return want.error();
  if (*carried != *want) return Error(binding::kMismatch);
  return {};
}

}  // namespace quorin::verify
