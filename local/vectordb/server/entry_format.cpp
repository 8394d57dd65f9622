#include "entry_format.hpp"

#include <charconv>

#include "checksum/crc32_text.hpp"
#include "records.hpp"

namespace vectordb::server {

namespace {

using local_checksum::crc32_of;

constexpr size_t kCrcDigits = 8;
constexpr size_t kMostNumberDigits = 20;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Where the number of the entry at the start of `text` ends (at its
// space); npos when the text ends first, 0 when the head does not read.
size_t number_end(std::string_view text) {
  if (text.size() <= kCrcDigits + 1) return std::string_view::npos;
  if (text[kCrcDigits] != ' ') return 0;
  size_t at = kCrcDigits + 1;
  while (at < text.size() && at - kCrcDigits - 1 <= kMostNumberDigits && is_digit(text[at])) ++at;
  if (at == text.size()) return std::string_view::npos;
  if (text[at] != ' ' || at == kCrcDigits + 1 || at - kCrcDigits - 1 > kMostNumberDigits) return 0;
  return at;
}

// Where the entry whose record starts at `record` (a points record) ends,
// past its line break, by the record's declared length: npos when the text
// ends within the length's digits, 0 when the length does not read. May
// lie beyond the text.
size_t points_entry_end(std::string_view text, size_t record) {
  size_t digits = record + 1, colon = digits;
  while (colon < text.size() && colon - digits <= kMostNumberDigits && is_digit(text[colon])) ++colon;
  if (colon == text.size()) return std::string_view::npos;
  size_t length = 0;
  auto [end, ec] = std::from_chars(text.data() + digits, text.data() + colon, length);
  if (text[colon] != ':' || ec != std::errc() || end != text.data() + colon) return 0;
  if (length > (size_t(1) << 62)) return text.size() + 1;  // runs past any text
  return colon + 1 + length + 1;
}

}  // namespace

std::string entry_head(uint64_t number, std::string_view record) {
  std::string tail = std::to_string(number) + " ";
  return local_checksum::crc32_text(crc32_of(record, crc32_of(tail))) + " " + tail;
}

EntryRead read_entry(std::string_view text, Entry& entry, std::string& why) {
  size_t space = number_end(text);
  size_t end = std::string_view::npos;  // past the line break
  if (space != 0 && space != std::string_view::npos && space + 1 < text.size() && text[space + 1] == '#') {
    end = points_entry_end(text, space + 1);
    if (end == std::string_view::npos || end > text.size()) return EntryRead::cut_short;
    if (end == 0) {
      why = "the length of its points record does not read";
      return EntryRead::damaged;
    }
    if (text[end - 1] != '\n') {
      why = "its points record does not end where its length says";
      return EntryRead::damaged;
    }
  } else {
    size_t brk = text.find('\n');
    if (brk == std::string_view::npos) return EntryRead::cut_short;
    end = brk + 1;
  }
  if (space == 0 || space == std::string_view::npos || space + 1 >= end - 1) {
    why = "its head (checksum and number) does not read";
    return EntryRead::damaged;
  }
  std::string_view record = text.substr(space + 1, end - 1 - (space + 1));
  if (record_extent(record) != record.size()) {
    why = "its record does not read";
    return EntryRead::damaged;
  }
  std::string_view covered = text.substr(kCrcDigits + 1, end - 1 - (kCrcDigits + 1));
  if (!local_checksum::crc32_text_is(text.substr(0, kCrcDigits), crc32_of(covered))) {
    why = "its checksum does not match its bytes";
    return EntryRead::damaged;
  }
  auto [at, ec] = std::from_chars(text.data() + kCrcDigits + 1, text.data() + space, entry.number);
  if (ec != std::errc() || at != text.data() + space) {
    why = "its number does not read";
    return EntryRead::damaged;
  }
  entry.record = record;
  entry.length = end;
  return EntryRead::whole;
}

bool whole_entry_follows(std::string_view text) {
  for (size_t brk = text.find('\n'); brk != std::string_view::npos; brk = text.find('\n', brk + 1)) {
    Entry later;
    std::string why;
    if (brk + 1 < text.size() && read_entry(text.substr(brk + 1), later, why) == EntryRead::whole) return true;
  }
  return false;
}

}  // namespace vectordb::server
