/*
 * Checks which language a run picks, that the log lines read properly in it, and that a kept line
 * can be retold in another. The choice is tested as a function of what is told and an environment
 * built per row, so the machine's own variables play no part. The log texts depend on one shared
 * setting, the language last given to SpeakLanguage, and a line is worded when it is built. The
 * tests therefore switch language before building lines and go back to the source texts at the
 * end.
 */
#include "language.h"
#include "loglines.h"

#include <QCoreApplication>
#include <QHash>
#include <QRegularExpression>
#include <QSet>
#include <QTest>

#include <functional>

using namespace quillmar;

using Environment = QHash<QString, QString>;
using Told = std::optional<quillmar::Language>;
using LineBuilder = std::function<quillmar::LogMessage()>;
// Qt Test keeps the rows' values as QVariant, so the types used as columns are declared to the
// meta-type system.
Q_DECLARE_METATYPE(quillmar::Language)
Q_DECLARE_METATYPE(Told)
Q_DECLARE_METATYPE(LineBuilder)

namespace {

// The lookup holds its own copy of the variables, so it may outlive the argument. A name not in
// the hash gives a null QString, which stands for an unset variable.
EnvironmentLookup From(const Environment &variables)
{
    return [variables](const char *name) { return variables.value(QString::fromLatin1(name)); };
}

} // namespace

class tst_Language : public QObject
{
    Q_OBJECT

private slots:
    void chosen_data();
    void chosen();
    void everyLogLineIsTranslated();
    void retoldInTheOtherLanguage_data();
    void retoldInTheOtherLanguage();
};

void tst_Language::chosen_data()
{
    // As gettext reads the locale: the first of LC_ALL, LC_MESSAGES and LANG
    // names it; C keeps the source texts and then LANGUAGE counts for
    // nothing; otherwise LANGUAGE's list is walked for a language there are
    // texts in. What the run is told, then QUILLMAR_LANGUAGE, come first.
    QTest::addColumn<Environment>("environment");
    QTest::addColumn<Told>("told");
    QTest::addColumn<Language>("language");
    using H = Environment;
    const Told none;
    QTest::newRow("nothing set") << H{} << none << Language::Source;
    QTest::newRow("C") << H{{"LANG", "C"}} << none << Language::Source;
    QTest::newRow("C.UTF-8") << H{{"LANG", "C.UTF-8"}} << none << Language::Source;
    QTest::newRow("POSIX") << H{{"LC_ALL", "POSIX"}, {"LANG", "en_US.UTF-8"}} << none << Language::Source;
    QTest::newRow("en_US") << H{{"LANG", "en_US.UTF-8"}} << none << Language::English;
    QTest::newRow("en alone") << H{{"LANG", "en"}} << none << Language::English;
    QTest::newRow("ru_RU") << H{{"LANG", "ru_RU.UTF-8"}} << none << Language::Russian;
    // A real locale without texts ends at the source texts, not at English.
    QTest::newRow("de_DE") << H{{"LANG", "de_DE.UTF-8"}} << none << Language::Source;
    QTest::newRow("LC_MESSAGES over LANG")
        << H{{"LC_MESSAGES", "en_GB.UTF-8"}, {"LANG", "ru_RU.UTF-8"}} << none << Language::English;
    QTest::newRow("LC_ALL over LC_MESSAGES")
        << H{{"LC_ALL", "ru_RU.UTF-8"}, {"LC_MESSAGES", "en_GB.UTF-8"}} << none << Language::Russian;
    // fr has no texts and is passed over; en_GB comes next and wins before ru is reached.
    QTest::newRow("LANGUAGE's list") << H{{"LANGUAGE", "fr:en_GB:ru"}, {"LANG", "de_DE.UTF-8"}} << none
                                     << Language::English;
    // A list that names no known language does not fall back to LANG: the result is Source
    // although LANG is en_US.
    QTest::newRow("LANGUAGE with nothing known")
        << H{{"LANGUAGE", "fr:de"}, {"LANG", "en_US.UTF-8"}} << none << Language::Source;
    QTest::newRow("LANGUAGE under C") << H{{"LANGUAGE", "en"}, {"LANG", "C.UTF-8"}} << none << Language::Source;
    QTest::newRow("QUILLMAR_LANGUAGE over the locale")
        << H{{"QUILLMAR_LANGUAGE", "en"}, {"LC_ALL", "ru_RU.UTF-8"}} << none << Language::English;
    QTest::newRow("QUILLMAR_LANGUAGE under C")
        << H{{"QUILLMAR_LANGUAGE", "ru"}, {"LANG", "C"}} << none << Language::Russian;
    // Unlike LANGUAGE's list, an unknown value here is ignored and the locale decides, hence
    // English.
    QTest::newRow("QUILLMAR_LANGUAGE unknown")
        << H{{"QUILLMAR_LANGUAGE", "fr"}, {"LANG", "en_US.UTF-8"}} << none << Language::English;
    QTest::newRow("told over everything")
        << H{{"QUILLMAR_LANGUAGE", "ru"}, {"LANG", "ru_RU.UTF-8"}} << Told(Language::English) << Language::English;
}

void tst_Language::chosen()
{
    QFETCH(Environment, environment);
    QFETCH(Told, told);
    QFETCH(Language, language);
    QCOMPARE(ChooseLanguage(told, From(environment)), language);
}

void tst_Language::everyLogLineIsTranslated()
{
    // Scripts match on the codes, so each is distinct and plain; every line
    // has its English text, and the source stays when nothing is chosen.
    QSet<QString> codes;
    for (LogCode code : AllLogCodes()) {
        const QString word = LogCodeWord(code);
        QVERIFY2(QRegularExpression(QStringLiteral("^[a-z0-9_]+$")).match(word).hasMatch(), qPrintable(word));
        codes.insert(word);
    }
    // Equal words collapse in the set, so a duplicate makes it smaller than the list of codes.
    QCOMPARE(codes.size(), AllLogCodes().size());

    // Builds each line anew on every call, in the language spoken at that moment. The order is
    // that of AllLogCodes(), so the same index in two lists means the same code.
    const auto texts = [] {
        QStringList all;
        for (LogCode code : AllLogCodes())
            all << LogOf(code).text;
        return all;
    };
    const QStringList source = texts();
    SpeakLanguage(Language::English);
    const QStringList english = texts();
    SpeakLanguage(Language::Russian);
    const QStringList russian = texts();
    SpeakLanguage(Language::Source);
    QCOMPARE(texts(), source);
    // The source texts are themselves the Russian ones, so speaking Russian changes nothing.
    QCOMPARE(russian, source);
    static const QRegularExpression cyrillic(QStringLiteral("[\\x{0400}-\\x{04FF}]"));
    for (qsizetype i = 0; i < english.size(); ++i) {
        // An English text may equal its source only where the source has no Cyrillic to translate.
        QVERIFY2(english[i] != source[i] || !source[i].contains(cyrillic), qPrintable(source[i]));
        QVERIFY2(!english[i].contains(cyrillic), qPrintable(english[i]));
    }
    SpeakLanguage(Language::English);
    QCOMPARE(BankCommittedLine(3, 0x08012000).text, QStringLiteral("Bank 3 committed at 0x8012000"));
    // A size of 0 is worded as "more than" the limit instead of as a number of bytes.
    QCOMPARE(ImageTooLargeLine(0, 2097152).text,
             QStringLiteral("File too large: more than 2097152 bytes (at most 2097152)"));
    SpeakLanguage(Language::Source);
    QCOMPARE(BankCommittedLine(3, 0x08012000).text, QStringLiteral("Сектор 3  Адрес 0x8012000"));
}

// A line a record kept with its code reads, in the other language, as that
// language would have written it, its values where that language puts them;
// a text the code's line never reads as stays as written.
void tst_Language::retoldInTheOtherLanguage_data()
{
    QTest::addColumn<LineBuilder>("line");
    QTest::addColumn<Language>("written");
    QTest::addColumn<Language>("spoken");
    // Functions rather than finished messages, since the test has to build each line twice, once
    // per language.
    const QList<std::pair<const char *, LineBuilder>> lines{
        {"no value", [] { return LogOf(LogCode::FlashErased); }},
        {"bytes", [] { return ImageLoadedLine(45000); }},
        {"bank and address", [] { return BankCommittedLine(3, 0x0800C000); }},
        {"three values", [] { return BoardNumberedLine(1003, 0x0800C900, 0xBEEF); }},
        {"a port", [] { return PortOpenedLine(QStringLiteral("ttyACM0")); }},
    };
    for (const auto &[name, line] : lines) {
        QTest::addRow("%s: ru to en", name) << line << Language::Source << Language::English;
        QTest::addRow("%s: en to ru", name) << line << Language::English << Language::Russian;
    }
}

void tst_Language::retoldInTheOtherLanguage()
{
    QFETCH(LineBuilder, line);
    QFETCH(Language, written);
    QFETCH(Language, spoken);
    SpeakLanguage(written);
    const LogMessage kept = line();
    SpeakLanguage(spoken);
    const LogMessage expected = line();
    // The code goes through its word and back, and must be found before it is dereferenced below.
    const std::optional<LogCode> code = LogCodeOfWord(QString(kept.code));
    QVERIFY(code);
    const LanguageTexts english(Language::English);
    const char *source = LogSource(*code);
    // Both wordings the line may have been written in, before any values are filled in; the
    // retelling has to find out which one fits.
    const QStringList writtenIn{QString::fromUtf8(source), english.translate(kLogContext, source)};
    QCOMPARE(RetoldLogLine(*code, kept.text, writtenIn), expected.text);
    // A wording must fit as a whole: the bank line's source text begins with this very word, yet
    // the word alone stays untouched.
    QCOMPARE(RetoldLogLine(*code, QStringLiteral("Сектор"), writtenIn), QStringLiteral("Сектор"));
    SpeakLanguage(Language::Source);
}

QTEST_GUILESS_MAIN(tst_Language)
#include "tst_language.moc"
