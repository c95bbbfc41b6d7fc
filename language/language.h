#pragma once

#include <QString>
#include <QStringView>

#include <functional>
#include <memory>
#include <optional>

class QTranslator;

namespace quillmar {

// The language a run speaks. Each text has a source language of its own:
// the log lines are the boot loader's documented Russian, the station
// window and the command line speak English. Source leaves every text in it.
enum class Language { Source, English, Russian };

// "en" or "ru", the words --language, a profile and QUILLMAR_LANGUAGE take.
std::optional<Language> ParseLanguage(QStringView word);
QString LanguageWord(Language language);

// Reads an environment variable; empty when unset.
using EnvironmentLookup = std::function<QString(const char *name)>;
EnvironmentLookup ProcessEnvironment();

// The language the locale asks for, as gettext reads it: LC_ALL, else
// LC_MESSAGES, else LANG names the locale; C or POSIX (or none) keeps the
// source texts, and LANGUAGE is then ignored. Otherwise LANGUAGE's list, else
// the locale, is walked for the first language there are texts in; a list
// with none of them keeps the source texts.
Language LocaleLanguage(const EnvironmentLookup &environment);

// The language a run speaks: the one it was told (--language, a profile's
// "language"), else QUILLMAR_LANGUAGE, else the locale's. A
// QUILLMAR_LANGUAGE that names no known language is ignored, as an unknown
// locale is.
Language ChooseLanguage(std::optional<Language> told, const EnvironmentLookup &environment);

// Makes every translated text of this process speak language from now on:
// log lines built afterwards and windows made afterwards. Call it on the main
// thread, before anything that may translate runs on another.
void SpeakLanguage(Language language);

// One language's texts, read beside the one this process speaks: what
// another language wrote is read back through them.
class LanguageTexts
{
public:
    explicit LanguageTexts(Language language);
    ~LanguageTexts();
    LanguageTexts(const LanguageTexts &) = delete;
    LanguageTexts &operator=(const LanguageTexts &) = delete;

    // The source text itself where the language keeps it.
    QString translate(const char *context, const char *source) const;

private:
    std::unique_ptr<QTranslator> m_translator;
};

} // namespace quillmar
