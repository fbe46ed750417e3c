/*
 * Each group of locale categories has its own once_flag, so these functions may be called
 * repeatedly and in any order: the first call sets a group, later ones skip it.
 */
#include "cli/UsersLocale.h"

#include <clocale>
#include <mutex>

namespace cli {

namespace {

std::once_flag messages, numbers, collation;

}  // namespace

void TakeUsersMessages() {
  std::call_once(messages, [] {
    for (const int part : {LC_CTYPE, LC_MESSAGES}) std::setlocale(part, "");
  });
}

void TakeUsersNumbers() {
  std::call_once(numbers, [] { std::setlocale(LC_NUMERIC, ""); });
}

void TakeUsersLocale(bool withCollation) {
  TakeUsersMessages();
  TakeUsersNumbers();
  if (withCollation) std::call_once(collation, [] { std::setlocale(LC_COLLATE, ""); });
}

}  // namespace cli
