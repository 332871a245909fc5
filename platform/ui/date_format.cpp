#include "platform/ui/date_format.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <unicode/dtptngen.h>
#include <unicode/fieldpos.h>
#include <unicode/locid.h>
#include <unicode/measfmt.h>
#include <unicode/measunit.h>
#include <unicode/measure.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/uchar.h>
#include <unicode/uloc.h>

#include "platform/encoding/utf8.hpp"
#include "platform/errors/error.hpp"
#include "platform/ui/query.hpp"

namespace tamrel::ui {

namespace {

constexpr double earliest = -62135596800.0;  // 0001-01-01T00:00:00Z
constexpr double latest = 253402300799.0;    // 9999-12-31T23:59:59Z

double clampTime(double t) {
  return std::isfinite(t) ? std::clamp(t, earliest, latest) : (t > 0 ? latest : earliest);
}

[[noreturn]] void failDateFormat(const std::string& message) {
  throw Error(std::string(uiErrorDomain), 4, message);
}

void check(UErrorCode status, const std::string& what) {
  if (U_FAILURE(status)) failDateFormat(what + ": " + u_errorName(status));
}

std::string utf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

// The languages ICU has data for: those of its available locales. Read through the C list of
// their names, which ICU keeps anyway, rather than as Locale objects, which it would keep for
// the life of the process.
bool knownLanguage(const char* language) {
  static const std::set<std::string> languages = [] {
    std::set<std::string> all;
    for (std::int32_t i = 0, count = uloc_countAvailable(); i < count; ++i) {
      char name[ULOC_LANG_CAPACITY];
      UErrorCode status = U_ZERO_ERROR;
      std::int32_t length = uloc_getLanguage(uloc_getAvailable(i), name, sizeof name, &status);
      if (U_SUCCESS(status) && status != U_STRING_NOT_TERMINATED_WARNING) all.emplace(name, length);
    }
    return all;
  }();
  return *language != '\0' && languages.contains(language);
}

// A region of a locale: two letters of ISO 3166 as ICU lists them (a list in its code, which
// loads no data), or the three digits of a UN M.49 area such as 419, Latin America.
bool knownRegion(std::string_view region) {
  if (region.size() == 3 && std::all_of(region.begin(), region.end(), [](char c) {
        return c >= '0' && c <= '9';
      }))
    return true;
  for (const char* const* code = uloc_getISOCountries(); *code; ++code)
    if (region == *code) return true;
  return false;
}

// Why ICU would not have the locale, which it would otherwise format for silently with the data
// of its root locale (or of the language alone): its language has no data, or its script or
// region is no code ICU knows. Nothing when it has it.
std::optional<std::string> unknownPart(const icu::Locale& locale) {
  if (!knownLanguage(locale.getLanguage()))
    return std::string("ICU has no language \"") + locale.getLanguage() + "\"";
  if (*locale.getScript() &&
      u_getPropertyValueEnum(UCHAR_SCRIPT, locale.getScript()) == UCHAR_INVALID_CODE)
    return std::string("there is no script \"") + locale.getScript() + "\"";
  if (*locale.getCountry() && !knownRegion(locale.getCountry()))
    return std::string("there is no region \"") + locale.getCountry() + "\"";
  return std::nullopt;
}

// A variant as ICU ids and language tags write it: 5 to 8 letters and digits, or a digit and 3
// of them ("POSIX", "OXENDICT", "1901"). ICU keeps no list of the variants it knows, and formats
// for any other silently with the data of the locale without it.
bool variantForm(std::string_view variant) {
  const bool alphanumeric = std::all_of(variant.begin(), variant.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c));
  });
  return alphanumeric &&
         ((variant.size() >= 5 && variant.size() <= 8) ||
          (variant.size() == 4 && std::isdigit(static_cast<unsigned char>(variant[0]))));
}

// The first variant of `locale` ("_"-separated in ICU's id) that is not of a variant's form.
std::optional<std::string> malformedVariant(const icu::Locale& locale) {
  std::string_view variants = locale.getVariant();
  while (!variants.empty()) {
    const std::size_t end = std::min(variants.find('_'), variants.size());
    const std::string_view variant = variants.substr(0, end);
    if (!variantForm(variant)) return std::string(variant);
    variants.remove_prefix(std::min(end + 1, variants.size()));
  }
  return std::nullopt;
}

// What a byte of a locale name may be: ICU ids and language tags are ASCII letters and digits
// with "_", "-", and "@", "=", ";" for keywords; the environment's names add "." before the
// codeset.
bool localeByte(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '@' ||
         c == '=' || c == ';' || c == '.';
}

// The codeset of an environment's locale name, as glibc spells UTF-8 ("UTF-8", "utf8", any case).
bool isUTF8Codeset(std::string_view codeset) {
  std::string folded;
  for (char c : codeset)
    if (c != '-') folded += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return folded == "utf8";
}

// Reads a locale as ICU's id ("en_GB", "de_DE@hours=h23"), a BCP 47 tag ("en-GB") or what the
// environment's LANG holds: language[_REGION][.CODESET][@MODIFIER] ("en_US.UTF-8", "de_DE@euro"),
// and "C" and "POSIX", which ICU takes as en_US_POSIX. The dates are ICU's, written as UTF-8:
// another codeset is refused. A modifier joins the variants, as ICU reads it from the
// environment, and is not held to a variant's form ("euro" is not one).
icu::Locale readLocale(const std::string& id) {
  // Shown as text: bytes that are not UTF-8 become U+FFFD.
  const std::string shown = "The locale \"" + repairedUTF8(id) + "\"";
  if (id.empty()) failDateFormat(shown + " is empty.");
  for (char c : id) {
    if (localeByte(c)) continue;
    char named[48];
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80)
      std::snprintf(named, sizeof named, "byte 0x%02X, which is not ASCII", byte);
    else if (byte < 0x20 || byte == 0x7F)
      std::snprintf(named, sizeof named, "byte 0x%02X, a control character", byte);
    else
      std::snprintf(named, sizeof named, "\"%c\", which no locale name holds", c);
    failDateFormat(shown + " holds " + named + ".");
  }

  // "@" starts ICU's keywords ("@hours=h23") or, without "=", the environment's modifier.
  std::string base = id, keywords, modifier;
  if (const std::size_t at = id.find('@'); at != std::string::npos) {
    base = id.substr(0, at);
    (id.find('=', at) == std::string::npos ? modifier : keywords) = id.substr(at);
    if (modifier == "@" || modifier.find_first_of("@.-_;", 1) != std::string::npos)
      failDateFormat(shown + " has a modifier that is not letters and digits after \"@\".");
  }
  bool environment = !modifier.empty();
  if (const std::size_t dot = base.find('.'); dot != std::string::npos) {
    const std::string codeset = base.substr(dot + 1);
    if (!isUTF8Codeset(codeset))
      failDateFormat(shown + " asks for the codeset \"" + codeset + "\": only UTF-8 is supported.");
    base.erase(dot);
    environment = true;
  }
  if (base == "C" || base == "POSIX") base = "en_US_POSIX";

  icu::Locale locale;
  if (base.find('-') != std::string::npos) {
    if (environment || !keywords.empty())
      failDateFormat(shown + " mixes a language tag (with \"-\") and a locale name.");
    UErrorCode status = U_ZERO_ERROR;
    locale = icu::Locale::forLanguageTag(base, status);
    if (U_FAILURE(status) || locale.isBogus())
      failDateFormat(shown + " is not a well-formed language tag.");
  } else {
    locale = icu::Locale::createCanonical((base + keywords).c_str());
    if (locale.isBogus()) failDateFormat(shown + " cannot be read as an ICU locale id.");
  }
  if (std::optional<std::string> unknown = unknownPart(locale))
    failDateFormat(shown + " is not known: " + *unknown + ".");
  if (std::optional<std::string> variant = malformedVariant(locale))
    failDateFormat(shown + " is not known: there is no variant \"" + *variant +
                   "\" (a variant is 5 to 8 letters and digits, or a digit and 3 of them).");
  if (!modifier.empty()) {
    // Joined as ICU joins the environment's modifier: "aa_BB@mod" is aa_BB_MOD, "aa@mod" aa__MOD.
    std::string name = locale.getName();
    const std::size_t keywordsAt = std::min(name.find('@'), name.size());
    const std::string variantSeparator =
        std::string(locale.getCountry()).empty() && std::string(locale.getVariant()).empty() ? "__"
                                                                                             : "_";
    name.insert(keywordsAt, variantSeparator + modifier.substr(1));
    locale = icu::Locale::createCanonical(name.c_str());
  }
  return locale;
}

}  // namespace

struct DateFormatter::Impl {
  std::mutex mutex;  // ICU's formatters are not safe to share between threads
  std::unique_ptr<icu::SimpleDateFormat> time, weekdayDay;
  std::unique_ptr<icu::MeasureFormat> span;
};

DateFormatter::DateFormatter(const std::string& locale, const std::string& timeZone,
                             HourClock clock)
    : locale_(locale), timeZone_(timeZone), impl_(std::make_unique<Impl>()) {
  icu::Locale loc = readLocale(locale);
  if (clock != HourClock::locale) {
    UErrorCode status = U_ZERO_ERROR;
    loc.setKeywordValue("hours", clock == HourClock::twelveHour ? "h12" : "h23", status);
    check(status, "The clock setting");
  }
  std::unique_ptr<icu::TimeZone> zone(
      icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(timeZone)));
  icu::UnicodeString id;
  if (zone) zone->getID(id);
  if (!zone || id == UCAL_UNKNOWN_ZONE_ID)
    failDateFormat("The time zone \"" + timeZone + "\" is not known.");

  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::DateTimePatternGenerator> generator(
      icu::DateTimePatternGenerator::createInstance(loc, status));
  check(status, "Date patterns for " + locale);
  // "j": the locale's preferred hour cycle (or the one its "hours" keyword asks for).
  icu::UnicodeString timePattern = generator->getBestPattern(u"jmm", status);
  icu::UnicodeString dayPattern = generator->getBestPattern(u"EEEd", status);
  check(status, "Date patterns for " + locale);
  impl_->time = std::make_unique<icu::SimpleDateFormat>(timePattern, loc, status);
  impl_->weekdayDay = std::make_unique<icu::SimpleDateFormat>(dayPattern, loc, status);
  check(status, "Date formats for " + locale);
  impl_->time->setTimeZone(*zone);
  impl_->weekdayDay->setTimeZone(*zone);
  impl_->span = std::make_unique<icu::MeasureFormat>(loc, UMEASFMT_WIDTH_SHORT, status);
  check(status, "Unit formats for " + locale);
}

DateFormatter::~DateFormatter() = default;

std::string DateFormatter::format(const DateText& date, double now) const {
  double seconds = clampTime(date.seconds);
  std::lock_guard lock(impl_->mutex);
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString out;
  if (date.style != DateStyle::relative) {
    icu::SimpleDateFormat& format =
        date.style == DateStyle::time ? *impl_->time : *impl_->weekdayDay;
    format.format(std::floor(seconds) * 1000.0, out);
    return utf8(out);
  }

  // The span in whole seconds, shown in its largest unit and, below days, the next one when it
  // is not zero: "59 sec", "40 min", "3 hr, 5 min", "2 days, 4 hr".
  auto whole = static_cast<long long>(std::fabs(seconds - clampTime(now)));
  struct Part {
    long long amount;
    icu::MeasureUnit* (*unit)(UErrorCode&);
  };
  std::vector<Part> parts;
  if (whole < 60) {
    parts.push_back({whole, &icu::MeasureUnit::createSecond});
  } else if (whole < 3600) {
    parts.push_back({whole / 60, &icu::MeasureUnit::createMinute});
  } else if (whole < 86400) {
    parts.push_back({whole / 3600, &icu::MeasureUnit::createHour});
    parts.push_back({whole % 3600 / 60, &icu::MeasureUnit::createMinute});
  } else {
    parts.push_back({whole / 86400, &icu::MeasureUnit::createDay});
    parts.push_back({whole % 86400 / 3600, &icu::MeasureUnit::createHour});
  }
  if (parts.size() == 2 && parts[1].amount == 0) parts.pop_back();
  std::vector<icu::Measure> measures;
  measures.reserve(parts.size());
  for (const Part& p : parts) {
    measures.emplace_back(icu::Formattable(static_cast<int64_t>(p.amount)), p.unit(status), status);
  }
  check(status, "A span of time");
  icu::FieldPosition ignored;
  impl_->span->formatMeasures(measures.data(), static_cast<int32_t>(measures.size()), out, ignored,
                              status);
  check(status, "A span of time");
  return utf8(out);
}

}  // namespace tamrel::ui
