/*
 * Checks DateFormatter, built from a locale name and a time zone name, and the writer's
 * formatDate, which uses a formatter when WriteOptions holds one. Each test either compares the
 * text of format(DateText, now) with an exact string or catches the Error the constructor throws
 * and compares its message. The second argument of format is the moment spans are measured from,
 * and the tests pass fixed values rather than the clock. Expected times hold U+202F, the narrow
 * no-break space, before AM or PM, so a plain space there would not match.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/errors/error.hpp"
#include "platform/ui/date_format.hpp"
#include "platform/ui/html_writer.hpp"

namespace tamrel::ui {
namespace {

// 2023-11-14T22:13:20Z, a Tuesday; New York is then on standard time (UTC-5).
constexpr double november = 1'700'000'000;
// 2023-07-04T16:00:00Z; New York on summer time (UTC-4).
constexpr double july = 1'688'486'400;

// Worked rows: november is 22:13 UTC; New York at UTC-5 makes it 17:13, which en_US writes as
// "5:13 PM"; Kolkata at UTC+5:30 makes it 03:43 the next day; Tokyo at UTC+9 makes it 07:13 on
// Wednesday the 15th, hence "15 Wed".
TEST(DateFormatter, TimesAndWeekdaysFollowTheLocaleTheTimeZoneAndTheHourCycle) {
  // Each row's strings go to the constructor exactly as written, and expected is compared byte for
  // byte, separators included.
  struct Case {
    std::string locale, zone;
    double seconds;
    DateStyle style;
    std::string expected;
  };
  for (const Case& c : std::vector<Case>{
           {"en_US", "UTC", november, DateStyle::time, "10:13\u202FPM"},
           {"en_US", "America/New_York", november, DateStyle::time, "5:13\u202FPM"},
           {"en_US", "America/New_York", july, DateStyle::time, "12:00\u202FPM"},
           {"en_US", "Asia/Kolkata", november, DateStyle::time, "3:43\u202FAM"},
           {"en_GB", "Europe/London", november, DateStyle::time, "22:13"},
           {"en-US-u-hc-h23", "America/New_York", november, DateStyle::time, "17:13"},
           {"de_DE", "Europe/Berlin", november, DateStyle::time, "23:13"},
           {"en_US", "UTC", november, DateStyle::weekdayDay, "14 Tue"},
           {"en_US", "Asia/Tokyo", november, DateStyle::weekdayDay, "15 Wed"},
           {"de_DE", "Europe/Berlin", november, DateStyle::weekdayDay, "Di., 14."},
           {"fr_FR", "Europe/Paris", november, DateStyle::weekdayDay, "mar. 14"},
           // As the environment's LANG names them: the codeset and modifier leave the language.
           {"de_DE.UTF-8", "Europe/Berlin", november, DateStyle::weekdayDay, "Di., 14."},
           {"de_DE.utf8@euro", "Europe/Berlin", november, DateStyle::time, "23:13"},
           {"en_GB.UTF-8", "Europe/London", november, DateStyle::time, "22:13"},
           // C and POSIX are ICU's en_US_POSIX, whose dates are en_US's.
           {"C", "UTC", november, DateStyle::time, "10:13\u202FPM"},
           {"POSIX", "Asia/Tokyo", november, DateStyle::weekdayDay, "15 Wed"},
           {"C.UTF-8", "UTC", november, DateStyle::time, "10:13\u202FPM"},
           // A modifier naming a script is the locale's script; any other joins the variants,
           // after an empty region when there is none ("en__EURO", not the script "Euro").
           {"sr_RS", "Europe/Belgrade", november, DateStyle::weekdayDay, "\u0443\u0442\u043E 14."},
           {"sr_RS@latin", "Europe/Belgrade", november, DateStyle::weekdayDay, "uto 14."},
           {"en@euro", "UTC", november, DateStyle::time, "10:13\u202FPM"},
           {"de_DE_1901@euro", "Europe/Berlin", november, DateStyle::weekdayDay, "Di., 14."},
           // UN M.49 areas as regions, and a keyword read as a keyword.
           {"en_001", "UTC", november, DateStyle::time, "10:13\u202Fpm"},
           {"es_419", "UTC", november, DateStyle::weekdayDay, "mar 14"},
           {"en_GB@hours=h12", "UTC", november, DateStyle::time, "10:13\u202Fpm"},
       }) {
    // Nothing catches a throw here, so a refused locale or zone ends the whole test at that row.
    DateFormatter formatter(c.locale, c.zone);
    EXPECT_EQ(formatter.format({c.seconds, c.style}, november), c.expected)
        << c.locale << " " << c.zone;
  }
  // The clock setting wins over the locale's own hour cycle, and leaves the day alone.
  EXPECT_EQ(DateFormatter("en_US", "UTC", HourClock::twentyFourHour)
                .format({november, DateStyle::time}, november),
            "22:13");
  // en_GB is 24-hour by itself ("22:13" above), but twelveHour forces the 12-hour form with
  // en_GB's lowercase "pm" and the same U+202F before it.
  EXPECT_EQ(DateFormatter("en_GB", "UTC", HourClock::twelveHour)
                .format({november, DateStyle::time}, november),
            "10:13\u202Fpm");
  // The weekday-and-day style shows no hour, so this gives the same text as the de_DE weekdayDay
  // row above.
  EXPECT_EQ(DateFormatter("de_DE", "UTC", HourClock::twelveHour)
                .format({november, DateStyle::weekdayDay}, november),
            "Di., 14.");
}

// A locale ICU does not have is refused, as a time zone it does not know is, rather than
// formatted silently with the data of its root locale; a language with another country's region
// is a locale.
TEST(DateFormatter, RefusesALocaleICUDoesNotHave) {
  // An ICU id is taken or refused alike with a keyword after it and without.
  const std::string keyword = "@hours=h23";
  // True only for non-empty names with no "@" or "-" and only printable ASCII, so that appending
  // the keyword gives a name with one keyword part; "en_US.UTF-8" qualifies, while "en-GB",
  // "de_DE@hours=h23", "en US" and "" do not.
  const auto icuId = [](const std::string& id) {
    return !id.empty() && id.find_first_of("@-") == std::string::npos &&
           std::all_of(id.begin(), id.end(), [](char c) { return c > ' ' && c < 0x7F; });
  };
  // Each name must be accepted as written, and each icuId name again with the keyword appended,
  // such as "en_US.UTF-8@hours=h23".
  for (const char* known : {"en_US",       "fr_US",       "en-GB",          "de_DE@hours=h23",
                            "zh_Hant_TW",  "sr_Latn_RS",  "es_419",         "en-US-u-hc-h23",
                            "en_US.UTF-8", "en_US.utf8",  "en_US.Utf-8",    "en.UTF-8",
                            "C",           "POSIX",       "C.UTF-8",        "C.utf8",
                            "de_DE@euro",  "sr_RS@latin", "uz_UZ@cyrillic", "ca_ES.UTF-8@valencia",
                            "en_US_POSIX", "de_DE_1901",  "en_GB_OXENDICT", "en-GB-oxendict",
                            "sl_IT_ROZAJ", "en_GB",       "en_001",         "en-150",
                            "en__POSIX",   "en_830",      "en_USA",         "sr_Latn_RS@latin"}) {
    EXPECT_NO_THROW(DateFormatter(known, "UTC")) << known;
    if (icuId(known)) {
      EXPECT_NO_THROW(DateFormatter(known + keyword, "UTC")) << known << keyword;
    }
  }
  // Every refusal of a variant ends with this text, so those rows append it instead of repeating
  // it.
  const std::string variantForm =
      " (a variant is 5 to 8 letters and digits, or a digit and 3 of them).";
  // Pairs of input and exact message. The message quotes the input as text: "\xC3\xA9" is valid
  // UTF-8 and is quoted as é, yet that input is still refused for its byte 0xC3, while "\xFF\xFE"
  // is quoted as two U+FFFD.
  const std::pair<std::string, std::string> refused[] = {
      {"zz_QQ", "The locale \"zz_QQ\" is not known: ICU has no language \"zz\"."},
      {"en_QQ", "The locale \"en_QQ\" is not known: there is no region \"QQ\"."},
      {"en_Qqqq_US", "The locale \"en_Qqqq_US\" is not known: there is no script \"Qqqq\"."},
      {"zz_QQ.UTF-8", "The locale \"zz_QQ.UTF-8\" is not known: ICU has no language \"zz\"."},
      {"\xFF\xFE", "The locale \"\uFFFD\uFFFD\" holds byte 0xFF, which is not ASCII."},
      {"en_US.UTF-8\xC3\xA9",
       "The locale \"en_US.UTF-8\u00E9\" holds byte 0xC3, which is not ASCII."},
      {"en_US\n", "The locale \"en_US\n\" holds byte 0x0A, a control character."},
      {"", "The locale \"\" is empty."},
      {"en US", "The locale \"en US\" holds \" \", which no locale name holds."},
      {"en/US", "The locale \"en/US\" holds \"/\", which no locale name holds."},
      {"en_US.ISO-8859-1",
       "The locale \"en_US.ISO-8859-1\" asks for the codeset \"ISO-8859-1\": only UTF-8 is "
       "supported."},
      {"ru_RU.KOI8-R@x",
       "The locale \"ru_RU.KOI8-R@x\" asks for the codeset \"KOI8-R\": only UTF-8 is supported."},
      {"en_US.", "The locale \"en_US.\" asks for the codeset \"\": only UTF-8 is supported."},
      {"C.UTF-16",
       "The locale \"C.UTF-16\" asks for the codeset \"UTF-16\": only UTF-8 is supported."},
      {"en_US@",
       "The locale \"en_US@\" has a modifier that is not letters and digits after \"@\"."},
      {"en_US@euro.UTF-8",
       "The locale \"en_US@euro.UTF-8\" has a modifier that is not letters and digits after "
       "\"@\"."},
      {"en-GB.UTF-8",
       "The locale \"en-GB.UTF-8\" mixes a language tag (with \"-\") and a locale name."},
      {"en-GB-ab", "The locale \"en-GB-ab\" is not a well-formed language tag."},
      {"en_GB_bogusvariant123",
       "The locale \"en_GB_bogusvariant123\" is not known: there is no variant "
       "\"BOGUSVARIANT123\"" +
           variantForm},
      {"en_GB_abc",
       "The locale \"en_GB_abc\" is not known: there is no variant \"ABC\"" + variantForm},
      {"en_GB_abcd",
       "The locale \"en_GB_abcd\" is not known: there is no variant \"ABCD\"" + variantForm},
      {"en_GB_abcdefghi",
       "The locale \"en_GB_abcdefghi\" is not known: there is no variant \"ABCDEFGHI\"" +
           variantForm},
      {"de_DE_1901_x",
       "The locale \"de_DE_1901_x\" is not known: there is no variant \"X\"" + variantForm},
      // Every part as given: ICU would read a one-letter part as an extension and drop it.
      {"en_GB_e_bogusvariant123",
       "The locale \"en_GB_e_bogusvariant123\" is not known: there is no variant \"E\"" +
           variantForm},
      {"en_GB_x_bogusvariant123",
       "The locale \"en_GB_x_bogusvariant123\" is not known: there is no variant \"X\"" +
           variantForm},
      {"de_DE_1901_e_x",
       "The locale \"de_DE_1901_e_x\" is not known: there is no variant \"E\"" + variantForm},
      {"ne_e_DroBroBBBB",
       "The locale \"ne_e_DroBroBBBB\" is not known: there is no variant \"E\"" + variantForm},
      {"ne_e_DroBroBBBB;B",
       "The locale \"ne_e_DroBroBBBB;B\" holds \";\" outside the keywords after \"@\"."},
      {"en=US", "The locale \"en=US\" holds \"=\" outside the keywords after \"@\"."},
      // Three digits are a region when ICU knows the UN M.49 area (999 is its unknown region).
      {"en_000", "The locale \"en_000\" is not known: there is no region \"000\"."},
      {"es_409", "The locale \"es_409\" is not known: there is no region \"409\"."},
      {"en_999", "The locale \"en_999\" is not known: there is no region \"999\"."},
      {"en-000", "The locale \"en-000\" is not known: there is no region \"000\"."},
      {"en-999", "The locale \"en-999\" is not known: there is no region \"999\"."},
      {"en_QQQ", "The locale \"en_QQQ\" is not known: there is no region \"QQQ\"."},
      // An empty part, with keywords or without.
      {"en_", "The locale \"en_\" has an empty part after \"en\"."},
      {"en_@hours=h23", "The locale \"en_@hours=h23\" has an empty part after \"en\"."},
      {"en_.UTF-8", "The locale \"en_.UTF-8\" has an empty part after \"en\"."},
      {"en_US_", "The locale \"en_US_\" has an empty part after \"en_US\"."},
      {"en_US__POSIX", "The locale \"en_US__POSIX\" has an empty part after \"en_US\"."},
      // A script ICU has no data for the language in, also as the environment's modifier names it.
      {"en_Cyrl_US",
       "The locale \"en_Cyrl_US\" is not known: ICU has no \"en\" in the script \"Cyrl\"."},
      {"en@shaw", "The locale \"en@shaw\" is not known: ICU has no \"en\" in the script \"Shaw\"."},
      {"sr_Cyrl_RS@latin",
       "The locale \"sr_Cyrl_RS@latin\" names two scripts: \"Cyrl\" and \"@latin\"."},
  };
  // A constructor that returns adds one failure and the loop goes on. A thrown Error has its
  // message compared, and any other exception type escapes and ends the test.
  const auto expectRefused = [](const std::string& locale, const std::string& message) {
    try {
      DateFormatter formatter(locale, "UTC");
      ADD_FAILURE() << "accepted " << locale;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), message);
    }
  };
  // For icuId inputs the refusal is checked again with the keyword appended. Only the first quoted
  // occurrence, the name at the start, is swapped, so later quotes such as "zz" in the zz_QQ
  // message stay as they are.
  for (const auto& [locale, message] : refused) {
    expectRefused(locale, message);
    if (!icuId(locale)) continue;
    const std::string shown = "\"" + locale + "\"";
    expectRefused(locale + keyword, std::string(message).replace(message.find(shown), shown.size(),
                                                                 "\"" + locale + keyword + "\""));
  }
}

// Worked rows: 7200+59 gives "2 hr" because the next unit, minutes, is zero and seconds are below
// it. 59.9 gives "59 sec", so the value is cut, not rounded. A negative offset of 3 h 5 min prints
// the same as a positive one, with no sign.
TEST(DateFormatter, SpansFromThePinnedNowUseTheLargestUnitAndTheNextOne) {
  DateFormatter english("en_US", "UTC");
  DateFormatter german("de_DE", "Europe/Berlin");
  struct Case {
    double offset;
    std::string english, german;
  };
  for (const Case& c : std::vector<Case>{
           {0, "0 sec", "0 Sek."},
           {59.9, "59 sec", "59 Sek."},
           {60, "1 min", "1 Min."},
           {2400, "40 min", "40 Min."},
           {-(3 * 3600 + 5 * 60), "3 hr, 5 min", "3 Std., 5 Min."},
           {7200 + 59, "2 hr", "2 Std."},
           {86400 - 1, "23 hr, 59 min", "23 Std., 59 Min."},
           {86400, "1 day", "1 Tg."},
           {2 * 86400 + 4 * 3600 + 1800, "2 days, 4 hr", "2 Tg., 4 Std."},
       }) {
    // The date is november plus the offset and is measured from november, so the span is exactly
    // the offset.
    DateText date{november + c.offset, DateStyle::relative};
    EXPECT_EQ(english.format(date, november), c.english) << c.offset;
    EXPECT_EQ(german.format(date, november), c.german) << c.offset;
  }
}

// 1e308 seconds lies far past any calendar date, yet the time comes out as the last minute of a
// day, and NaN still gives a day and a weekday rather than a throw.
TEST(DateFormatter, ValuesOutsideTheCalendarAreClampedNotOverflowed) {
  DateFormatter formatter("en_US", "UTC");
  EXPECT_EQ(formatter.format({1e308, DateStyle::time}, november), "11:59\u202FPM");
  EXPECT_EQ(formatter.format({std::nan(""), DateStyle::weekdayDay}, november), "3 Mon");
  // The span 1e308 - (-1e308) = 2e308 is more than a double can hold (about 1.8e308), so it is
  // infinite, and the text must still count days.
  std::string far = formatter.format({1e308, DateStyle::relative}, -1e308);
  EXPECT_NE(far.find("days"), std::string::npos) << far;
}

// 0xC3 opens a two-byte sequence, but "(" is not a continuation byte, so only the 0xC3 becomes
// U+FFFD and "(" is kept. An empty zone name is refused like any unknown one.
TEST(DateFormatter, AnUnknownTimeZoneIsRefused) {
  // The name is shown as text: bytes that are not UTF-8 become U+FFFD.
  const std::pair<std::string, std::string> refused[] = {
      {"Mars/Olympus_Mons", "Mars/Olympus_Mons"},
      {"", ""},
      {"Etc/Unknown", "Etc/Unknown"},
      {"Europe/\xFF", "Europe/\uFFFD"},
      {"Mars/\xC3(", "Mars/\uFFFD("},
  };
  for (const auto& [zone, shown] : refused) {
    try {
      DateFormatter formatter("en_US", zone);
      ADD_FAILURE() << "accepted " << zone;
    } catch (const Error& e) {
      // A refused zone is reported in the same "TamrelUI" domain the renderer test expects for its
      // own errors.
      EXPECT_EQ(e.domain(), "TamrelUI");
      EXPECT_EQ(e.message(), "The time zone \"" + shown + "\" is not known.");
    }
  }
}

// Without the formatter, the offset of 3600 would put 22:13 UTC at 23:13; the formatter's New York
// zone gives 17:13 in en_GB's 24-hour form instead. Its en_GB span wording "40 mins" differs from
// the fixed form "40 min".
TEST(DateFormatter, TheWriterUsesItInPlaceOfTheFixedForms) {
  WriteOptions options;
  options.now = november;
  options.utcOffsetSeconds = 3600;  // not used once a formatter is set
  options.dateFormatter = std::make_shared<DateFormatter>("en_GB", "America/New_York");
  EXPECT_EQ(formatDate({november, DateStyle::time}, options), "17:13");
  EXPECT_EQ(formatDate({november + 2400, DateStyle::relative}, options), "40 mins");
}

}  // namespace
}  // namespace tamrel::ui
