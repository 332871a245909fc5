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
#include <unicode/region.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/uchar.h>
#include <unicode/uloc.h>
#include <unicode/uscript.h>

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

// What ICU has data for, read from the C list of its available locales' names (which ICU keeps
// anyway) rather than as Locale objects, which it would keep for the life of the process: their
// languages, and each language with a script it is written in there ("sr_Latn", "zh_Hant").
struct AvailableData {
  std::set<std::string> languages, scripts;
};

const AvailableData& availableData() {
  static const AvailableData data = [] {
    AvailableData all;
    for (std::int32_t i = 0, count = uloc_countAvailable(); i < count; ++i) {
      const char* id = uloc_getAvailable(i);
      char language[ULOC_LANG_CAPACITY], script[ULOC_SCRIPT_CAPACITY];
      UErrorCode status = U_ZERO_ERROR;
      std::int32_t length = uloc_getLanguage(id, language, sizeof language, &status);
      if (U_FAILURE(status) || status == U_STRING_NOT_TERMINATED_WARNING) continue;
      const std::string lang(language, length);
      all.languages.insert(lang);
      length = uloc_getScript(id, script, sizeof script, &status);
      if (U_SUCCESS(status) && status != U_STRING_NOT_TERMINATED_WARNING && length > 0)
        all.scripts.insert(lang + "_" + std::string(script, length));
    }
    return all;
  }();
  return data;
}

// Whether ICU has data for the locale's language in its script: the script the language is
// written in unless another is named, or one of its available locales. ICU formats for any other
// script with data of another locale ("en_Cyrl", "en_Shaw").
bool knownScript(const icu::Locale& locale) {
  const std::string script = locale.getScript();
  if (script.empty()) return true;
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale likely(locale.getLanguage());
  likely.addLikelySubtags(status);
  if (U_SUCCESS(status) && script == likely.getScript()) return true;
  return availableData().scripts.contains(std::string(locale.getLanguage()) + "_" + script);
}

bool digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A region of a locale: two letters of ISO 3166 as ICU lists them (a list in its code, which
// loads no data), or the three digits of a UN M.49 area ICU knows, such as 419, Latin America,
// or 001, the world; ICU's region data does not know 000 or 409, and 999 is its unknown region.
bool knownRegion(std::string_view region) {
  if (region.size() == 3 && digits(region)) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Region* known = icu::Region::getInstance(std::string(region).c_str(), status);
    return U_SUCCESS(status) && known && known->getType() != URGN_UNKNOWN;
  }
  for (const char* const* code = uloc_getISOCountries(); *code; ++code)
    if (region == *code) return true;
  return false;
}

// Why ICU would not have the locale, which it would otherwise format for silently with the data
// of its root locale (or of the language alone): its language has no data, its script is no code
// ICU knows or one it has no data for the language in, or its region is no code ICU knows, as
// given (`givenRegion`, "000") or as ICU reads it ("QQQ" is QQ, "SU" is RU). Nothing when it has
// it.
std::optional<std::string> unknownPart(const icu::Locale& locale, std::string_view givenRegion) {
  if (!availableData().languages.contains(locale.getLanguage()))
    return std::string("ICU has no language \"") + locale.getLanguage() + "\"";
  if (*locale.getScript() &&
      u_getPropertyValueEnum(UCHAR_SCRIPT, locale.getScript()) == UCHAR_INVALID_CODE)
    return std::string("there is no script \"") + locale.getScript() + "\"";
  if (!knownScript(locale))
    return std::string("ICU has no \"") + locale.getLanguage() + "\" in the script \"" +
           locale.getScript() + "\"";
  if ((givenRegion.size() == 3 && digits(givenRegion) && !knownRegion(givenRegion)) ||
      (*locale.getCountry() && !knownRegion(locale.getCountry())))
    return "there is no region \"" +
           (givenRegion.empty() ? std::string(locale.getCountry()) : std::string(givenRegion)) +
           "\"";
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

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The parts of an ICU locale id ("sr_Latn_RS", "de_DE_1901", "en__POSIX") as ICU places them:
// the language; a script when the next part is 4 letters; a region when the next is 2 or 3
// characters, or empty before a variant; every part after that a variant.
struct IdParts {
  std::string language, script, region;
  std::vector<std::string> variants;

  // The id again, as ICU reads it: "__" stands for an empty region before a variant.
  std::string name() const {
    std::string id = language;
    if (!script.empty()) id += "_" + script;
    if (!region.empty() || !variants.empty()) id += "_" + region;
    for (const std::string& variant : variants) id += "_" + variant;
    return id;
  }
};

// Splits the id as given, so that each part is checked for what it is and none is lost: ICU
// reads a one-letter part as the start of an extension and drops what it cannot read of it
// ("en_GB_e_bogusvariant123" is en_GB), and a trailing "_" as nothing ("en_" is en, but
// "en_@hours=h23" takes the keywords for a variant). Throws for an empty part (other than the
// region before a variant) and for a variant not of a variant's form.
IdParts splitId(const std::string& shown, std::string_view id) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t end = std::min(id.find('_', start), id.size());
    parts.push_back(id.substr(start, end - start));
    if (end == id.size()) break;
    start = end + 1;
  }
  IdParts read;
  read.language = parts[0];
  std::size_t next = 1;
  const auto letters = [](std::string_view part) {
    return std::all_of(part.begin(), part.end(),
                       [](char c) { return std::isalpha(static_cast<unsigned char>(c)); });
  };
  if (next < parts.size() && parts[next].size() == 4 && letters(parts[next]))
    read.script = parts[next++];
  if (next < parts.size() && (parts[next].size() == 2 || parts[next].size() == 3 ||
                              (parts[next].empty() && next + 1 < parts.size())))
    read.region = parts[next++];
  for (; next < parts.size(); ++next) {
    const std::string_view variant = parts[next];
    if (variant.empty()) {
      const std::size_t before = static_cast<std::size_t>(variant.data() - id.data()) - 1;
      failDateFormat(shown + " has an empty part after \"" + std::string(id.substr(0, before)) +
                     "\".");
    }
    if (!variantForm(variant))
      failDateFormat(shown + " is not known: there is no variant \"" + upper(variant) +
                     "\" (a variant is 5 to 8 letters and digits, or a digit and 3 of them).");
    read.variants.push_back(upper(variant));
  }
  return read;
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
// another codeset is refused. A modifier that names a script ("latin", "cyrillic", "shaw") is the
// locale's script, so "sr_RS@latin" is sr_Latn_RS; any other joins the variants, as ICU reads it
// from the environment, and is not held to a variant's form ("euro" is not one). Every part is
// checked as given, and an id reads alike with keywords and without.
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
  if (const std::size_t keyword = base.find_first_of("=;"); keyword != std::string::npos)
    failDateFormat(shown + " holds \"" + base[keyword] + "\" outside the keywords after \"@\".");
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
  std::string givenRegion;
  if (base.find('-') != std::string::npos) {
    if (environment || !keywords.empty())
      failDateFormat(shown + " mixes a language tag (with \"-\") and a locale name.");
    // ICU's tag reader holds every subtag to its form and refuses the tag otherwise.
    UErrorCode status = U_ZERO_ERROR;
    locale = icu::Locale::forLanguageTag(base, status);
    if (U_FAILURE(status) || locale.isBogus())
      failDateFormat(shown + " is not a well-formed language tag.");
    givenRegion = locale.getCountry();
  } else {
    IdParts parts = splitId(shown, base);
    givenRegion = parts.region;
    if (!modifier.empty()) {
      const std::string name = modifier.substr(1);
      const auto script =
          static_cast<UScriptCode>(u_getPropertyValueEnum(UCHAR_SCRIPT, name.c_str()));
      if (script == USCRIPT_INVALID_CODE) {
        parts.variants.push_back(upper(name));
      } else if (parts.script.empty() ||
                 upper(parts.script) == upper(uscript_getShortName(script))) {
        parts.script = uscript_getShortName(script);
      } else {
        failDateFormat(shown + " names two scripts: \"" + parts.script + "\" and \"" + modifier +
                       "\".");
      }
    }
    locale = icu::Locale::createCanonical((parts.name() + keywords).c_str());
    if (locale.isBogus()) failDateFormat(shown + " cannot be read as an ICU locale id.");
  }
  if (std::optional<std::string> unknown = unknownPart(locale, givenRegion))
    failDateFormat(shown + " is not known: " + *unknown + ".");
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
    failDateFormat("The time zone \"" + repairedUTF8(timeZone) + "\" is not known.");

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
