/*
 * Builds the exact byte strings that relay requests are signed over, and takes apart the mailbox
 * names, device addresses and identities they mention. Each signed layout starts with a label,
 * then holds length-prefixed fields and fixed-width integers, so one sequence of bytes cannot be
 * read as two different sets of fields. Signer and verifier must build the same bytes, which makes
 * field order and widths part of the protocol. The parsing functions work on text alone and report
 * malformed names as an empty optional.
 */
#include "mavo/wire/relay_auth.h"

#include "base/encoding.h"

namespace mavo::wire {

// The length goes first, highest byte first. Without it the fields "ab","c" and "a","bc" would run
// together into the same bytes; with it they differ.
void put_length_prefixed(base::Bytes& out, base::BytesView field) {
  auto n = static_cast<uint32_t>(field.size());
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(n >> s));
  base::append(out, field);
}

void put_u64_be(base::Bytes& out, uint64_t v) {
  for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}

// Joins without checking. split_address gives back the same two parts only if the account holds no
// separator and the fingerprint is 64 lower-case hex digits.
std::string device_address(std::string_view account, std::string_view fingerprint) {
  std::string out(account);
  out.push_back(kDeviceSeparator);
  out.append(fingerprint);
  return out;
}

std::optional<Address> split_address(std::string_view address) {
  auto sep = address.find(kDeviceSeparator);
  // An address without a separator is a whole account and names no device; it is not an error.
  if (sep == std::string_view::npos) return Address{std::string(address), std::nullopt};
  std::string_view fpr = address.substr(sep + 1);
  // Once a separator is present the rest must be a full fingerprint. Upper-case digits are refused
  // too, so a device has a single spelling and addresses can be compared as strings.
  if (fpr.size() != 64) return std::nullopt;
  for (char c : fpr)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  return Address{std::string(address.substr(0, sep)), std::string(fpr)};
}

// Returns the first part of the chat name that differs from the recipient. For "A__B::B" the chat
// is "A__B" and the recipient "B", so the answer is "A"; "A__A::A" has no differing part and gives
// nothing. A chat without "__" is a single part, so "grp-1::A" gives "grp-1".
std::optional<std::string> mailbox_peer(std::string_view mailbox) {
  auto sep = mailbox.find("::");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string_view chat = mailbox.substr(0, sep);
  // A device's mailbox has its account's writer: the account part is what counts.
  std::string_view recipient = mailbox.substr(sep + 2);
  if (auto d = recipient.find(kDeviceSeparator); d != std::string_view::npos) recipient = recipient.substr(0, d);
  // Every "__"-separated part counts, empty ones included.
  size_t start = 0;
  while (true) {
    auto next = chat.find("__", start);
    // For the last part next is npos, and passing that as the count takes the rest of the string.
    std::string_view part = chat.substr(start, next == std::string_view::npos ? next : next - start);
    if (part != recipient) return std::string(part);
    if (next == std::string_view::npos) return std::nullopt;
    // Steps over both underscores. In "B__" this leaves start at the end, so the next round sees
    // one last empty part.
    start = next + 2;
  }
}

// Gives the account only when the chat part contains "__" and the recipient names a well-formed
// device. A plain account mailbox such as "A__B::B" gives nothing.
std::optional<std::string> device_mailbox_account(std::string_view mailbox) {
  auto sep = mailbox.find("::");
  if (sep == std::string_view::npos || mailbox.substr(0, sep).find("__") == std::string_view::npos) return std::nullopt;
  auto addr = split_address(mailbox.substr(sep + 2));
  if (!addr || !addr->device) return std::nullopt;
  return addr->account;
}

std::optional<std::string> dequeue_inbox(std::string_view mailbox) {
  constexpr std::string_view kWelcome = "-welcome";
  // The suffix is tested before "::", so a name with both keeps everything ahead of the suffix:
  // "X::A-welcome" gives "X::A", not "A-welcome".
  if (mailbox.size() >= kWelcome.size() && mailbox.ends_with(kWelcome)) {
    return std::string(mailbox.substr(0, mailbox.size() - kWelcome.size()));
  }
  auto sep = mailbox.find("::");
  if (sep == std::string_view::npos) return std::nullopt;
  return std::string(mailbox.substr(sep + 2));
}

namespace {

// label | len identity | len name | ts: what a reader signs to show it owns `name`.
base::Bytes reader_signed_bytes(std::string_view label, std::string_view identity, std::string_view name,
                                uint64_t ts) {
  // The label has no length of its own; it is a constant that keeps a signature for one kind of
  // request from passing as another.
  base::Bytes out = base::to_bytes(label);
  put_length_prefixed(out, base::as_bytes(identity));
  put_length_prefixed(out, base::as_bytes(name));
  put_u64_be(out, ts);
  return out;
}

}  // namespace

base::Bytes dequeue_signed_bytes(std::string_view identity, std::string_view mailbox, uint64_t ts) {
  return reader_signed_bytes(kDequeueLabel, identity, mailbox, ts);
}

base::Bytes dequeue_ack_signed_bytes(std::string_view identity, std::string_view mailbox, uint64_t ack,
                                     uint64_t max, uint64_t wait, uint64_t ts) {
  base::Bytes out = base::to_bytes(kDequeueAckLabel);
  put_length_prefixed(out, base::as_bytes(identity));
  put_length_prefixed(out, base::as_bytes(mailbox));
  // The four numbers take 8 bytes each in exactly this order, 32 bytes in all, so no lengths are
  // needed between them.
  for (uint64_t v : {ack, max, wait, ts}) put_u64_be(out, v);
  return out;
}

base::Bytes updates_signed_bytes(std::string_view identity, std::string_view watched, uint64_t ts) {
  return reader_signed_bytes(kUpdatesLabel, identity, watched, ts);
}

namespace {

// label | len identity | len name | hash | ts: what a writer signs over its payload.
base::Bytes writer_signed_bytes(std::string_view label, std::string_view identity, std::string_view name,
                                const std::array<uint8_t, 32>& hash, uint64_t ts) {
  base::Bytes out = base::to_bytes(label);
  put_length_prefixed(out, base::as_bytes(identity));
  put_length_prefixed(out, base::as_bytes(name));
  // The hash is always 32 bytes and therefore goes in without a length.
  base::append(out, hash);
  put_u64_be(out, ts);
  return out;
}

}  // namespace

base::Bytes enqueue_signed_bytes(std::string_view identity, std::string_view mailbox,
                                 const std::array<uint8_t, 32>& payload_hash, uint64_t ts) {
  return writer_signed_bytes(kEnqueueLabel, identity, mailbox, payload_hash, ts);
}

base::Bytes drafts_signed_bytes(std::string_view identity, std::string_view account_id,
                                const std::array<uint8_t, 32>& body_hash, uint64_t ts) {
  return writer_signed_bytes(kDraftsLabel, identity, account_id, body_hash, ts);
}

// Takes in the whole payload, with its length, where the writer layouts above carry only a hash.
base::Bytes franking_input(std::string_view sender, std::string_view recipient,
                           std::string_view chat_id, base::BytesView payload, uint64_t ts) {
  base::Bytes out = base::to_bytes(kFrankingLabel);
  put_length_prefixed(out, base::as_bytes(sender));
  put_length_prefixed(out, base::as_bytes(recipient));
  put_length_prefixed(out, base::as_bytes(chat_id));
  put_length_prefixed(out, payload);
  put_u64_be(out, ts);
  return out;
}

// Accepts two spellings of the same key, the grouped "MAVO-" form and 64 bare hex digits, and
// reduces both to 32 raw bytes.
std::optional<std::array<uint8_t, 32>> identity_public_key(std::string_view identity) {
  std::string digits;
  constexpr std::string_view kPrefix = "MAVO-";
  if (identity.starts_with(kPrefix)) {
    std::string_view rest = identity.substr(kPrefix.size());
    // 16 groups of 4 upper-case digits joined by "-".
    if (rest.size() != 16 * 4 + 15) return std::nullopt;
    for (size_t i = 0; i < rest.size(); ++i) {
      char c = rest[i];
      // Each group fills five places counting its dash, so the dashes sit at 4, 9 and so on up to
      // 74. The 79 characters then leave 64 digits.
      if (i % 5 == 4) {
        if (c != '-') return std::nullopt;
        continue;
      }
      if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return std::nullopt;
      digits.push_back(c);
    }
  } else {
    if (identity.size() != 64) return std::nullopt;
    digits.assign(identity);
  }
  auto raw = base::hex_decode(digits);
  // Bare digits have had only their count checked so far, so a bad character shows up here. The
  // size check also protects the copy into the fixed array.
  if (!raw || raw->size() != 32) return std::nullopt;
  std::array<uint8_t, 32> key;
  std::copy(raw->begin(), raw->end(), key.begin());
  return key;
}

}  // namespace mavo::wire
