#include <gtest/gtest.h>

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

TEST(DateFormatter, TimesAndWeekdaysFollowTheLocaleTheTimeZoneAndTheHourCycle) {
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
       }) {
    DateFormatter formatter(c.locale, c.zone);
    EXPECT_EQ(formatter.format({c.seconds, c.style}, november), c.expected)
        << c.locale << " " << c.zone;
  }
  // The clock setting wins over the locale's own hour cycle, and leaves the day alone.
  EXPECT_EQ(DateFormatter("en_US", "UTC", HourClock::twentyFourHour)
                .format({november, DateStyle::time}, november),
            "22:13");
  EXPECT_EQ(DateFormatter("en_GB", "UTC", HourClock::twelveHour)
                .format({november, DateStyle::time}, november),
            "10:13\u202Fpm");
  EXPECT_EQ(DateFormatter("de_DE", "UTC", HourClock::twelveHour)
                .format({november, DateStyle::weekdayDay}, november),
            "Di., 14.");
}

// A locale ICU does not have is refused, as a time zone it does not know is, rather than
// formatted silently with the data of its root locale; a language with another country's region
// is a locale.
TEST(DateFormatter, RefusesALocaleICUDoesNotHave) {
  for (const char* known : {"en_US",       "fr_US",       "en-GB",          "de_DE@hours=h23",
                            "zh_Hant_TW",  "sr_Latn_RS",  "es_419",         "en-US-u-hc-h23",
                            "en_US.UTF-8", "en_US.utf8",  "en_US.Utf-8",    "en.UTF-8",
                            "C",           "POSIX",       "C.UTF-8",        "C.utf8",
                            "de_DE@euro",  "sr_RS@latin", "en@shaw",        "ca_ES.UTF-8@valencia",
                            "en_US_POSIX", "de_DE_1901",  "en_GB_OXENDICT", "en-GB-oxendict",
                            "sl_IT_ROZAJ"})
    EXPECT_NO_THROW(DateFormatter(known, "UTC")) << known;
  const std::string variantForm =
      " (a variant is 5 to 8 letters and digits, or a digit and 3 of them).";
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
  };
  for (const auto& [locale, message] : refused) {
    try {
      DateFormatter formatter(locale, "UTC");
      ADD_FAILURE() << "accepted " << locale;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), message);
    }
  }
}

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
    DateText date{november + c.offset, DateStyle::relative};
    EXPECT_EQ(english.format(date, november), c.english) << c.offset;
    EXPECT_EQ(german.format(date, november), c.german) << c.offset;
  }
}

TEST(DateFormatter, ValuesOutsideTheCalendarAreClampedNotOverflowed) {
  DateFormatter formatter("en_US", "UTC");
  EXPECT_EQ(formatter.format({1e308, DateStyle::time}, november), "11:59\u202FPM");
  EXPECT_EQ(formatter.format({std::nan(""), DateStyle::weekdayDay}, november), "3 Mon");
  std::string far = formatter.format({1e308, DateStyle::relative}, -1e308);
  EXPECT_NE(far.find("days"), std::string::npos) << far;
}

TEST(DateFormatter, AnUnknownTimeZoneIsRefused) {
  for (std::string zone : {"Mars/Olympus_Mons", "", "Etc/Unknown"}) {
    try {
      DateFormatter formatter("en_US", zone);
      ADD_FAILURE() << "accepted " << zone;
    } catch (const Error& e) {
      EXPECT_EQ(e.domain(), "TamrelUI");
      EXPECT_NE(std::string(e.what()).find(zone), std::string::npos);
    }
  }
}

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
