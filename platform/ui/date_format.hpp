#pragma once
// Dates as the platform's date texts show them, formatted by ICU for one locale and one time zone:
// the time of day in the locale's short form and hour cycle ("9:41 AM", "21:41"), the abbreviated
// weekday with the day of month ("Mon 14", "lun. 14"), and a span from the current moment in the
// locale's short units ("40 min", "3 hr, 5 min", "2 days").
//
// The locale is an ICU locale id ("en_US", "de_DE@hours=h23"), a BCP 47 tag ("en-GB",
// "en-US-u-hc-h23") or a name as the environment's LANG holds it ("en_US.UTF-8", "de_DE@euro",
// "C", "POSIX"; UTF-8 is the only codeset; a modifier naming a script, "sr_RS@latin", is the
// locale's script); the time zone an IANA name ("Europe/Berlin") or "UTC".
// The clock setting chooses the 12- or 24-hour clock over the locale's own. The current moment is
// given with each call, so a caller can pin it.

#include <memory>
#include <string>

#include "platform/ui/view.hpp"

namespace tamrel::ui {

enum class HourClock { locale, twelveHour, twentyFourHour };

class DateFormatter {
 public:
  // Throws tamrel::Error (domain "TamrelUI") for a time zone ICU does not know, a locale id it
  // cannot read (its message says why: a byte no locale name holds, a codeset other than UTF-8,
  // an empty part ("en_", "en_US_"), a malformed tag), or a locale it does not have: a language
  // without data, a script or region code it does not know ("zz_QQ", "en_QQ", "en_000"), a
  // script it has no data for the language in ("en_Cyrl", "en@shaw"), or a variant not of a
  // variant's form ("en_GB_bogusvariant123", "en_GB_x_abcde"). Each part is checked as given,
  // and an id is taken or refused alike with keywords ("@hours=h23") and without. A language
  // with a region of another country ("fr_US") is a locale, formatted with the language's data.
  DateFormatter(const std::string& locale, const std::string& timeZone,
                HourClock clock = HourClock::locale);
  ~DateFormatter();
  DateFormatter(const DateFormatter&) = delete;
  DateFormatter& operator=(const DateFormatter&) = delete;

  // `date.seconds` and `now` in seconds since 1970; both are clamped to the years 1...9999 first
  // (and non-finite values to the nearer end), so no value overflows a conversion. Safe to call
  // from several threads.
  std::string format(const DateText& date, double now) const;

  const std::string& locale() const { return locale_; }
  const std::string& timeZone() const { return timeZone_; }

 private:
  struct Impl;
  std::string locale_, timeZone_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tamrel::ui
