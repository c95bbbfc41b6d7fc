#include "language.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QRegularExpression>
#include <QTranslator>

namespace quillmar {

namespace {

// A locale or LANGUAGE entry ("en_GB.UTF-8", "ru", "en@quot") by its
// language part alone.
std::optional<Language> LanguageOfEntry(QStringView entry)
{
    const QStringView language = entry.left(entry.indexOf(QRegularExpression(QStringLiteral("[_.@]"))));
    return ParseLanguage(language);
}

bool KeepsSource(QStringView locale)
{
    return locale.isEmpty() || locale == u"C" || locale == u"POSIX" || locale.startsWith(u"C.");
}

// The translators hang off the application, under one name, so that a new
// language can take the old one's place without a list of its own.
constexpr char kTranslatorName[] = "quillmar-language";

void Install(const QString &name, const QString &directory)
{
    auto *translator = new QTranslator(QCoreApplication::instance());
    translator->setObjectName(QLatin1StringView(kTranslatorName));
    if (!translator->load(name, directory) || !QCoreApplication::installTranslator(translator))
        delete translator;
}

} // namespace

std::optional<Language> ParseLanguage(QStringView word)
{
    if (word == u"en")
        return Language::English;
    if (word == u"ru")
        return Language::Russian;
    return std::nullopt;
}

QString LanguageWord(Language language)
{
    switch (language) {
    case Language::English:
        return QStringLiteral("en");
    case Language::Russian:
        return QStringLiteral("ru");
    case Language::Source:
        break;
    }
    return {};
}

EnvironmentLookup ProcessEnvironment()
{
    return [](const char *name) { return qEnvironmentVariable(name); };
}

Language LocaleLanguage(const EnvironmentLookup &environment)
{
    QString locale;
    for (const char *name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        locale = environment(name);
        if (!locale.isEmpty())
            break;
    }
    if (KeepsSource(locale))
        return Language::Source;
    const QString list = environment("LANGUAGE");
    for (const QString &entry : (list.isEmpty() ? locale : list).split(u':', Qt::SkipEmptyParts)) {
        if (const std::optional<Language> language = LanguageOfEntry(entry))
            return *language;
    }
    return Language::Source;
}

Language ChooseLanguage(std::optional<Language> told, const EnvironmentLookup &environment)
{
    if (told)
        return *told;
    if (const std::optional<Language> asked = ParseLanguage(environment("QUILLMAR_LANGUAGE")))
        return *asked;
    return LocaleLanguage(environment);
}

void SpeakLanguage(Language language)
{
    // Ours are built in; Qt's own (the dialogs' buttons) come with Qt where
    // its translations are installed, and are simply missing where not.
    for (QTranslator *old : QCoreApplication::instance()->findChildren<QTranslator *>(
             QLatin1StringView(kTranslatorName), Qt::FindDirectChildrenOnly)) {
        QCoreApplication::removeTranslator(old);
        delete old;
    }
    const QString word = LanguageWord(language);
    if (word.isEmpty())
        return;
    Install(QStringLiteral("quillmar_%1").arg(word), QStringLiteral(":/i18n"));
    Install(QStringLiteral("qtbase_%1").arg(word), QLibraryInfo::path(QLibraryInfo::TranslationsPath));
}

LanguageTexts::LanguageTexts(Language language)
{
    const QString word = LanguageWord(language);
    if (word.isEmpty())
        return;
    auto translator = std::make_unique<QTranslator>();
    if (translator->load(QStringLiteral("quillmar_%1").arg(word), QStringLiteral(":/i18n")))
        m_translator = std::move(translator);
}

LanguageTexts::~LanguageTexts() = default;

QString LanguageTexts::translate(const char *context, const char *source) const
{
    const QString text = m_translator ? m_translator->translate(context, source) : QString();
    return text.isEmpty() ? QString::fromUtf8(source) : text;
}

} // namespace quillmar
