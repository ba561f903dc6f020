/*
 * Pins down the catalog's text form: what is written, that it reads back equal, and which error
 * text answers each kind of bad input. A full catalog built in memory is the common starting
 * point; most refusal cases take its serialised text and damage one spot, so the refusal can be
 * traced to that spot alone. Ids and settings are also checked directly, without a catalog around
 * them. The tests share no state that changes, so their order does not matter.
 */
#include "backups/catalog.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora::backups {
namespace {

// The expected texts are spelled out in full, so a change of wording in the reader fails here.
// Telling the three apart also shows at which stage a text was refused.
const std::string kUnreadable = "Registro backup non leggibile: nessun file viene eliminato";
const std::string kUnsupported = "Versione registro backup non supportata";
const std::string kInvalid = "Registro backup non valido: file conservati";

// One origin with every optional member present, and one with the defaults of a new origin.
Catalog full_catalog() {
  Catalog catalog;
  catalog.installation = "4242-1700000000000000000-0";

  Origin rich;
  rich.id = "4242-1700000000000000001-1";
  rich.source = "/home/u/Il mio quaderno.velmoranotes";
  // The creation time has nineteen digits, far beyond 2^53 (about 9.0e15). A reader or writer that
  // passed it through a double would change its last digits, and the round trip would fail.
  rich.source_identity = Identity{2049, 131, 1700000000123456789};
  rich.archive_id = "arch-1";
  rich.protection = std::string(64, 'a');
  rich.settings = Settings{Frequency::kWeekly, 3, true};
  // Here the creation time is absent while the source's identity has one, so both forms of the
  // optional member go through the round trip.
  rich.destination = Destination{"/media/disk/backups", Identity{2065, 2, std::nullopt}};
  Receipt receipt;
  receipt.id = "4242-1700000000000000002-2";
  receipt.path = "/media/disk/backups/velmora-backups-4242-1700000000000000000-0/4242-1700000000000000001-1/"
                 "4242-1700000000000000002-2/backup.velmoranotes";
  // A creation time before the epoch is negative; the member is signed and must come back as -5.
  receipt.parent_identity = Identity{2065, 77, -5};
  receipt.created_at = 1700000000000;
  receipt.verified_at = 1700000001000;
  receipt.bytes = 8192;
  receipt.encrypted = true;
  receipt.digest = std::string(64, 'b');
  receipt.stamp = Stamp{Identity{2065, 78, std::nullopt}, 8192, 1700000000999000000};
  rich.receipts = {receipt};
  rich.last_success = 1700000000000;
  rich.last_attempt = 1700000000000;
  // Curly quotes and an accented letter take several bytes each in UTF-8, so this checks that text
  // outside ASCII survives unchanged.
  rich.last_error = "Backup non completato: “è”";
  rich.pending = "/tmp/x";
  rich.cleanup_warning = "Storico protetto: copie conservate";
  rich.protected_history = true;

  // Its optional members stay absent and its receipts empty. The refusal cases below also search
  // for the id "1-2-3", so it must stay different from the ids of the other origin.
  Origin fresh;
  fresh.id = "1-2-3";
  fresh.source = "/a.velmoranotes";
  fresh.archive_id = "b";
  fresh.protection = "plain";

  catalog.origins = {rich, fresh};
  return catalog;
}

TEST(Catalog, RoundTripsEveryMember) {
  const Catalog catalog = full_catalog();
  const auto text = serialize(catalog);
  ASSERT_TRUE(text.ok()) << text.error().text();
  const auto back = parse_catalog(*text);
  ASSERT_TRUE(back.ok()) << back.error().text();
  // The comparison covers every member of the nested structs. A member added later is compared
  // too, but its loss shows only if full_catalog gives it a value other than its default.
  EXPECT_EQ(*back, catalog);
}

TEST(Catalog, WritesMembersCompactlyInTheirFixedOrder) {
  Catalog catalog;
  catalog.installation = "7-8-9";
  Origin origin;
  origin.id = "1-2-3";
  origin.source = "/a.velmoranotes";
  origin.source_identity = Identity{1, 2, std::nullopt};
  origin.archive_id = "arch";
  origin.protection = "plain";
  catalog.origins.push_back(origin);
  const auto text = serialize(catalog);
  ASSERT_TRUE(text.ok());
  // Compared as exact text, because parsing it back could not show a change of order or spacing.
  // Absent members are written as null and not left out: the strict reader refuses a text in which
  // a member is missing.
  EXPECT_EQ(*text,
            R"({"version":1,"installation":"7-8-9","origins":[{"id":"1-2-3","source":"/a.velmoranotes",)"
            R"("sourceIdentity":{"device":1,"inode":2,"created_ns":null},"archiveId":"arch","protection":"plain",)"
            R"("settings":{"frequency":"daily","retention":10,"cleanup":false},"destination":null,"receipts":[],)"
            R"("lastSuccess":null,"lastAttempt":null,"lastError":null,"pending":null,"cleanupWarning":null,)"
            R"("protectedHistory":false}]})");
}

TEST(Catalog, RefusesTextsItDoesNotFullyUnderstand) {
  const std::string good = *serialize(full_catalog());
  // Replaces the first match only, so a pattern must be specific enough to hit the intended
  // member: `"retention":3` finds the first origin, since the second has 10. A pattern that no
  // longer occurs is reported by its own text.
  const auto with = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  };
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  // The cases follow the order of decision. A version that is not a whole number is a fault of
  // shape, so "1" and 1.0 are unreadable. A whole number other than 1 is unsupported even when the
  // other members are unknown, as with `things`. Bad ids and retentions are reported as invalid
  // only in a text whose shape and version are right.
  const Case cases[] = {
      {"empty", "", kUnreadable},
      {"truncated", good.substr(0, good.size() - 7), kUnreadable},
      {"array", "[]", kUnreadable},
      {"unknown top-level member", with(R"("version":1,)", R"("version":1,"extra":0,)"), kUnreadable},
      {"unknown origin member", with(R"("protectedHistory":true)", R"("protectedHistory":true,"note":"x")"),
       kUnreadable},
      {"missing member", with(R"("pending":"/tmp/x",)", ""), kUnreadable},
      {"repeated member", with(R"("version":1,)", R"("version":1,"version":1,)"), kUnreadable},
      {"retention as text", with(R"("retention":3)", R"("retention":"3")"), kUnreadable},
      {"unknown frequency", with(R"("weekly")", R"("hourly")"), kUnreadable},
      {"negative size", with(R"("size":8192)", R"("size":-1)"), kUnreadable},
      {"fractional time", with(R"("createdAt":1700000000000)", R"("createdAt":1.5)"), kUnreadable},
      {"version as text", with(R"("version":1)", R"("version":"1")"), kUnreadable},
      {"version as fraction", with(R"("version":1)", R"("version":1.0)"), kUnreadable},
      {"version 2", with(R"("version":1)", R"("version":2)"), kUnsupported},
      {"version 2 of another shape", R"({"version":2,"things":[]})", kUnsupported},
      {"version 0", with(R"("version":1)", R"("version":0)"), kUnsupported},
      {"installation with a letter", with(R"("installation":"4242)", R"("installation":"a4242)"), kInvalid},
      {"origin id with a letter", with(R"("id":"1-2-3")", R"("id":"1-2-x")"), kInvalid},
      {"empty receipt id", with(R"("id":"4242-1700000000000000002-2")", R"("id":"")"), kInvalid},
      {"retention 0", with(R"("retention":3)", R"("retention":0)"), kInvalid},
      {"retention 1001", with(R"("retention":3)", R"("retention":1001)"), kInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse_catalog(c.text);
    // Ends the whole test at the first text that is accepted, so the error is read only from a
    // result that has one.
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().text(), c.expected);
  }
}

TEST(Catalog, AcceptsRetentionAtBothBounds) {
  // Together with the refused 0 and 1001 above, these two values fix the range exactly, with both
  // ends included.
  for (const std::int64_t retention : {1, 1000}) {
    Catalog catalog = full_catalog();
    catalog.origins[0].settings.retention = retention;
    const auto parsed = parse_catalog(*serialize(catalog));
    ASSERT_TRUE(parsed.ok()) << retention;
    EXPECT_EQ(parsed->origins[0].settings.retention, retention);
  }
}

TEST(Catalog, IdsAreDigitsAndHyphensUpTo127Characters) {
  // The length limit is tested on both sides, 127 and 128. A lone "-" is valid because the rule
  // looks at characters and length, not at the arrangement of digits.
  const std::pair<std::string, bool> cases[] = {
      {"0", true},          {"1-2-3", true},   {"-", true},  {std::string(127, '7'), true},
      {"", false},          {std::string(128, '7'), false}, {"12a", false}, {"1 2", false},
      {"١٢", false},  // Arabic-Indic digits are not ASCII digits
  };
  for (const auto& [id, valid] : cases) EXPECT_EQ(valid_id(id), valid) << id;
}

TEST(Settings, ReadsTheThreeMembersAndRefusesOtherShapes) {
  const auto weekly = Settings::from_json(Json::parse(R"({"frequency":"weekly","retention":5,"cleanup":true})"));
  ASSERT_TRUE(weekly.ok());
  // The extra parentheses keep the commas inside the braces from being read as separators of macro
  // arguments.
  EXPECT_EQ(*weekly, (Settings{Frequency::kWeekly, 5, true}));
  EXPECT_EQ(weekly->to_json(), Json::parse(R"({"frequency":"weekly","retention":5,"cleanup":true})"));

  // One fault each: an unknown frequency, a missing member, a number where a boolean belongs, an
  // extra member, and an array instead of an object. All get the same text, so the caller does not
  // learn which it was.
  for (const char* bad : {R"({"frequency":"monthly","retention":5,"cleanup":true})",
                          R"({"frequency":"off","retention":5})", R"({"frequency":"off","retention":5,"cleanup":1})",
                          R"({"frequency":"off","retention":5,"cleanup":true,"x":1})", R"([])"}) {
    const auto refused = Settings::from_json(Json::parse(bad));
    ASSERT_FALSE(refused.ok()) << bad;
    EXPECT_EQ(refused.error().text(), "Impostazioni backup non valide");
  }

  const Settings fresh;
  EXPECT_EQ(fresh, (Settings{Frequency::kDaily, 10, false}));
}

}  // namespace
}  // namespace velmora::backups
