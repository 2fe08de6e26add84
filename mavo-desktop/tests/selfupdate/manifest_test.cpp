/*
 * Checks the steps that turn a downloaded release description into a list of files, each on texts
 * held in memory, without a server. The order follows the data: the signature over the manifest
 * bytes, then the parsing of its lines, then the rules for paths and versions, the choice of this
 * platform's entry and the search for the screen share program. TestSigner makes the keys and
 * signatures. Many cases compare exact error texts, so a reworded message has to be changed here
 * too.
 */
#include <gtest/gtest.h>

#include "minisign_fixture.h"
#include "mavo/desktop/selfupdate.h"
#include "mavo/desktop/update_manifest.h"

namespace mavo::desktop {
namespace {

using test::bytes_of;
using test::TestSigner;

// One message covers each well-formed signature that does not match, whatever the reason.
// Malformed keys and signatures must give other errors.
const std::string kRejected = "подпись не сошлась — отклонено";

TEST(ManifestSignature, PublicKeyTextHasThePublishedLength) {
  // The key line is 42 bytes, so 56 Base64 characters. With the 55-character comment and two line
  // ends the file has 113 bytes, and encoding that again gives 38 groups of four, 152 characters.
  EXPECT_EQ(TestSigner(1).public_key_text().size(), 152u);
}

TEST(ManifestSignature, GoodSignaturesVerifyBothForms) {
  TestSigner signer(1);
  std::string data = "version 1.0\nfile Mavo 00 1 http://x/\n";
  // The first form signs the BLAKE2b-512 hash of the data, the second is the legacy form that
  // signs the data itself. Both must be accepted.
  EXPECT_TRUE(verify_manifest_signature(bytes_of(data), signer.sign(bytes_of(data), true), signer.public_key_text()));
  EXPECT_TRUE(verify_manifest_signature(bytes_of(data), signer.sign(bytes_of(data), false), signer.public_key_text()));
  // White space around the Base64 text is trimmed.
  EXPECT_TRUE(verify_manifest_signature(bytes_of(data), "  " + signer.sign(bytes_of(data)) + "\n",
                                        " " + signer.public_key_text() + "\n"));
}

TEST(ManifestSignature, ForgedOrForeignSignaturesAreRejected) {
  // same_id_other_key carries signer's id with a different key, so it must fail on the signature.
  // other_id has the same key pair under a different id, so the id alone must be enough to refuse
  // it.
  TestSigner signer(1), other(2), same_id_other_key(3, 0x11), other_id(1, 0x22);
  std::string data = "version 1.0\nfile Mavo 00 1 http://x/\n";
  std::string forged = "version 1.0\nfile Mavo 00 1 http://evil/\n";
  auto key = signer.public_key_text();
  struct Case {
    const char* name;
    // In the last case the comment "a" is signed and "b" is shown. The signature over the data
    // stays valid there, and only the second signature, which covers the comment, can catch the
    // change.
    std::string data, signature;
  } cases[] = {
      {"changed data", forged, signer.sign(bytes_of(data))},
      {"changed data, legacy form", forged, signer.sign(bytes_of(data), false)},
      {"other key and id", data, other.sign(bytes_of(data))},
      {"same id, other key", data, same_id_other_key.sign(bytes_of(data))},
      {"right key, other id", data, other_id.sign(bytes_of(data))},
      {"trusted comment changed after signing", data, signer.sign(bytes_of(data), true, "a", std::string("b"))},
  };
  for (const auto& c : cases) {
    auto r = verify_manifest_signature(bytes_of(c.data), c.signature, key);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), kRejected) << c.name;
  }
}

TEST(ManifestSignature, BrokenTextsGiveTheirReadersErrors) {
  TestSigner signer(1);
  std::string data = "x";
  auto sig = signer.sign(bytes_of(data));
  auto key = signer.public_key_text();
  auto bad_base64 = verify_manifest_signature(bytes_of(data), "not base64!", key);
  ASSERT_FALSE(bad_base64);
  EXPECT_FALSE(bad_base64.error().starts_with("подпись"));
  // The bytes FF FE are valid Base64 content but can never occur in UTF-8, so this gets past the
  // decoder and fails at the text step.
  auto not_utf8 = verify_manifest_signature(bytes_of(data), base::base64_encode(base::Bytes{0xff, 0xfe}), key);
  ASSERT_FALSE(not_utf8);
  // "RWQ=" decodes to the two bytes "Ed", far short of the 74 that an algorithm mark, an id and a
  // signature take.
  auto truncated = verify_manifest_signature(bytes_of(data), test::b64("untrusted comment: x\nRWQ=\n"), key);
  ASSERT_FALSE(truncated);
  EXPECT_TRUE(truncated.error().starts_with("подпись повреждена: ")) << truncated.error();
  auto no_key = verify_manifest_signature(bytes_of(data), sig, test::b64("untrusted comment: nothing\n"));
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error(), "bad pubkey");
  // The build's default key is empty: nothing verifies.
  auto empty_key = verify_manifest_signature(bytes_of(data), sig, "");
  ASSERT_FALSE(empty_key);
  EXPECT_EQ(empty_key.error(), "bad pubkey");
  // "RWbroken" is valid Base64 but holds six bytes, too few for a key. A broken key must not be
  // reported as a forged signature.
  auto bad_line = verify_manifest_signature(bytes_of(data), sig, test::b64("untrusted comment: k\nRWbroken\n"));
  ASSERT_FALSE(bad_line);
  EXPECT_NE(bad_line.error(), kRejected);
}

TEST(ParseManifest, ReadsFileAndOptLines) {
  // The text mixes what the reader has to tolerate: a byte order mark, CRLF ends, indentation,
  // runs of spaces, a tab, a plus sign before the size and an extra field. "files" must not pass
  // for "file", and the digest keeps its letter case.
  std::string text =
      "\xef\xbb\xbfheader\r\n"
      "  version 1.2.3  \r\n"
      "file Mavo   ABCD 12 http://h/Mavo extra\n"
      "\n"
      "opt modules/a.so\tef +7 http://h/a\n"
      "files not-a-line\n";
  auto r = parse_manifest(bytes_of(text), " 1.2.3 ");
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0], (ManifestEntry{"Mavo", "ABCD", 12, "http://h/Mavo"}));
  EXPECT_EQ((*r)[1], (ManifestEntry{"modules/a.so", "ef", 7, "http://h/a"}));
}

TEST(ParseManifest, Errors) {
  struct Case {
    // The version is compared as text, so "0.0.31" and "v0.0.31" differ, and a second version line
    // that disagrees fails although the first one matched. The size takes one optional plus sign
    // and then digits; 18446744073709551616 is 2^64, one more than fits.
    std::string text, version, error;
  } cases[] = {
      {"version 1\n\xff\n", "1", "манифест не UTF-8"},
      {"version 0.0.31\n", "v0.0.31", "версия манифеста не совпала с latest.json"},
      {"version 1\nversion 2\n", "1", "версия манифеста не совпала с latest.json"},
      {"file a b 1 d\n", "1", "в манифесте нет версии"},
      {"version 1\nfile a b c\n", "1", "плохая строка файла в манифесте"},
      {"version 1\nfile a b -1 d\n", "1", "плохой размер в манифесте"},
      {"version 1\nfile a b + d\n", "1", "плохой размер в манифесте"},
      {"version 1\nfile a b 1e3 d\n", "1", "плохой размер в манифесте"},
      {"version 1\nfile a b 18446744073709551616 d\n", "1", "плохой размер в манифесте"},
      {"version 1\nfile a b ++1 d\n", "1", "плохой размер в манифесте"},
  };
  for (const auto& c : cases) {
    auto r = parse_manifest(bytes_of(c.text), c.version);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
  auto max = parse_manifest(bytes_of("version 1\nfile a b 18446744073709551615 d\n"), "1");
  ASSERT_TRUE(max);
  EXPECT_EQ((*max)[0].size, UINT64_MAX);
  // An unsafe path is still read; the callers refuse it.
  auto unsafe = parse_manifest(bytes_of("version 1\nfile ../a b 1 d\n"), "1");
  ASSERT_TRUE(unsafe);
  EXPECT_EQ((*unsafe)[0].path, "../a");
}

TEST(ManifestPath, SafeAndUnsafe) {
  // Empty and "." segments are accepted inside a path but not at its start. The refused list adds
  // "..", in whatever position, along with absolute paths, drive letters, backslashes and the
  // empty path.
  for (const char* p : {"modules/a.dll", "a//b.dll", "a/./b.dll", "Mavo", "a/b/c"})
    EXPECT_TRUE(is_safe_manifest_path(p)) << p;
  for (const char* p : {"../a.dll", "/a.dll", "C:/a.dll", "./a.dll", "a\\b.dll", "", "a/../b", "a/..", "//a", "/"})
    EXPECT_FALSE(is_safe_manifest_path(p)) << p;
  // The accepted empty and "." segments are dropped here, so differently written paths lead to the
  // same file.
  EXPECT_EQ(manifest_relative_path("a//./b.dll"), std::filesystem::path("a/b.dll"));
}

TEST(Version, ParsesAndCompares) {
  auto cmp = [](const char* a, const char* b) { return compare_versions(parse_version(a), parse_version(b)); };
  EXPECT_EQ(cmp("v0.0.31", "0.0.30"), std::strong_ordering::greater);
  EXPECT_EQ(cmp("0.0.30.0", "0.0.30"), std::strong_ordering::equal);
  EXPECT_EQ(cmp("0.1", "0.0.30"), std::strong_ordering::greater);
  EXPECT_EQ(cmp("", "0.0.30"), std::strong_ordering::less);
  EXPECT_EQ(cmp("1.10", "1.9"), std::strong_ordering::greater);
  // Outer spaces and leading v's are removed, then each part keeps its leading digits: "3-beta"
  // gives 3, "x" has none and gives 0, and the number too large for 64 bits gives 0 as well.
  EXPECT_EQ(parse_version(" vv3-beta.x.99999999999999999999 "), (std::vector<uint64_t>{3, 0, 0}));
}

TEST(ReleaseDescription, ReadsThisPlatformOnly) {
  auto latest = nlohmann::json::parse(R"({"version":"1.0","portable":{
      "windows-x86_64":{"manifest":"http://w","manifestSignature":"sw"},
      "linux-x86_64":{"manifest":"http://l","manifestSignature":7}}})");
  auto p = published_manifest(latest);
  EXPECT_EQ(p.manifest, "http://l");
  // The signature is the number 7 here. A value that is not a string counts as absent and raises
  // no error.
  EXPECT_FALSE(p.signature);
  EXPECT_EQ(published_version(latest), "1.0");
  EXPECT_EQ(published_version(nlohmann::json::parse(R"({"version":1})")), "");
}

TEST(ScreenShareEntry, FirstSafeEntryByLastSegment) {
  std::vector<ManifestEntry> e = {{"../mavo-screenshare", "a", 1, "u1"},
                                  {"Mavo", "b", 1, "u2"},
                                  {"x/mavo-screenshare", "c", 1, "u3"},
                                  {"mavo-screenshare", "d", 1, "u4"}};
  auto found = find_screenshare_entry(e);
  ASSERT_TRUE(found);
  // The first entry matches by name but climbs out with "..", so it is passed over. "u3" wins over
  // "u4" by coming earlier in the list, not by its folder.
  EXPECT_EQ(found->url, "u3");
  EXPECT_FALSE(find_screenshare_entry({e[0], e[1]}));
}

}  // namespace
}  // namespace mavo::desktop
