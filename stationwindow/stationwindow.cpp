#include "stationwindow.h"

#include "discovery.h"
#include "flashrecord.h"
#include "historydialog.h"
#include "imagefile.h"
#include "language.h"
#include "portpath.h"
#include "presencewatch.h"
#include "recordswording.h"
#include "silentoutputs.h"
#include "runplan.h"
#include "slotplace.h"
#include "slottile.h"
#include "startaddress.h"
#include "stationrun.h"
#include "stationsettings.h"

#include <QAction>
#include <QGroupBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QStatusBar>
#include <QSysInfo>
#include <QThread>
#include <QVBoxLayout>

#include <algorithm>

namespace quillmar {

namespace {

void SetLabelText(QLabel *label, const QString &text)
{
    label->setText(text);
    label->setAccessibleDescription(text);
}

const QStringList kFormats{QStringLiteral("bin"), QStringLiteral("ihex"), QStringLiteral("srec"),
                           QStringLiteral("auto")};

// A format's word as the window's language says it; the word itself is
// what the profile keeps.
QString FormatText(const QString &word)
{
    if (word == u"bin")
        return StationWindow::tr("bin");
    if (word == u"ihex")
        return StationWindow::tr("ihex");
    if (word == u"srec")
        return StationWindow::tr("srec");
    return StationWindow::tr("auto");
}

} // namespace

Language StationLanguage(Language chosen)
{
    return chosen == Language::Source ? Language::English : chosen;
}

StationWindow::StationWindow(QWidget *parent) : QMainWindow(parent)
{
    setWindowTitle(QStringLiteral("quillmar-station"));
    qRegisterMetaType<quillmar::SlotState>("quillmar::SlotState");

    QMenu *file = menuBar()->addMenu(tr("&File"));
    QAction *open = file->addAction(tr("&Open profile…"));
    open->setShortcut(QKeySequence::Open);
    m_openAction = open;
    connect(open, &QAction::triggered, this, [this] {
        const QString path = QFileDialog::getOpenFileName(this, tr("Open profile"), QString(),
                                                          tr("Station profiles (*.json);;All files (*)"));
        if (path.isEmpty())
            return;
        QString error;
        if (!openProfile(path, &error))
            QMessageBox::warning(this, tr("Open profile"), error);
    });
    QAction *save = file->addAction(tr("&Save profile…"));
    m_saveAction = save;
    save->setShortcut(QKeySequence::Save);
    connect(save, &QAction::triggered, this, [this] {
        const QString path = QFileDialog::getSaveFileName(this, tr("Save profile"), m_profilePath,
                                                          tr("Station profiles (*.json);;All files (*)"));
        if (path.isEmpty())
            return;
        QString error;
        if (!saveProfile(path, &error))
            QMessageBox::warning(this, tr("Save profile"), error);
    });
    file->addSeparator();
    QAction *quit = file->addAction(tr("&Quit"));
    quit->setShortcut(QKeySequence::Quit);
    connect(quit, &QAction::triggered, this, &QWidget::close);

    auto *central = new QWidget(this);
    auto *layout = new QVBoxLayout(central);
    m_settings = new QGroupBox(tr("Settings"), central);
    m_settings->setAccessibleName(tr("Settings"));
    buildSettings(m_settings);
    layout->addWidget(m_settings);

    auto *buttons = new QHBoxLayout;
    m_start = new QPushButton(tr("&Start"), central);
    m_start->setAccessibleName(tr("Start"));
    m_stop = new QPushButton(tr("S&top"), central);
    m_stop->setAccessibleName(tr("Stop"));
    m_stop->setEnabled(false);
    m_status = new QLabel(central);
    m_status->setAccessibleName(tr("Station"));
    SetLabelText(m_status, tr("Stopped"));
    buttons->addWidget(m_start);
    buttons->addWidget(m_stop);
    buttons->addWidget(m_status, 1);
    layout->addLayout(buttons);
    connect(m_start, &QPushButton::clicked, this, &StationWindow::start);
    connect(m_stop, &QPushButton::clicked, this, &StationWindow::stop);

    auto *scroll = new QScrollArea(central);
    scroll->setWidgetResizable(true);
    m_tileArea = new QWidget(scroll);
    // The tiles share the whole area, row by row: the operator reads them
    // from a distance, and empty space helps no one.
    m_tileGrid = new QGridLayout(m_tileArea);
    scroll->setWidget(m_tileArea);
    layout->addWidget(scroll, 1);

    setCentralWidget(central);
    resize(1000, 700);

    m_operatorLabel = new QLabel(this);
    m_operatorLabel->setAccessibleName(tr("Operator"));
    statusBar()->addPermanentWidget(m_operatorLabel);
    m_todayLabel = new QLabel(this);
    m_todayLabel->setAccessibleName(tr("Today"));
    statusBar()->addPermanentWidget(m_todayLabel, 1);
    auto *history = new QPushButton(tr("&History…"), this);
    history->setAccessibleName(tr("History"));
    history->setAccessibleDescription(tr("Today's records of this image"));
    connect(history, &QPushButton::clicked, this, &StationWindow::showHistory);
    statusBar()->addPermanentWidget(history);
    showImageToday();

    m_presence = new PresenceWatch(this);
    connect(m_presence, &PresenceWatch::changed, this, &StationWindow::showPresence);
}

StationWindow::~StationWindow()
{
    // Their answers are posted to this window: none may outlive it.
    for (QThread *reader : std::as_const(m_counting)) {
        reader->wait();
        delete reader;
    }
}

void StationWindow::buildSettings(QWidget *bar)
{
    auto *grid = new QGridLayout(bar);
    const auto caption = [bar](const QString &text, QWidget *buddy) {
        auto *label = new QLabel(text, bar);
        label->setBuddy(buddy);
        return label;
    };

    m_imagePath = new QLineEdit(bar);
    m_imagePath->setAccessibleName(tr("Image"));
    connect(m_imagePath, &QLineEdit::editingFinished, this, [this] {
        QString error;
        loadImage(&error);
    });
    auto *choose = new QPushButton(tr("Choose…"), bar);
    m_choose = choose;
    choose->setAccessibleName(tr("Choose image"));
    connect(choose, &QPushButton::clicked, this, [this] {
        const QString path = QFileDialog::getOpenFileName(this, tr("Image"), m_imagePath->text());
        if (path.isEmpty())
            return;
        m_imagePath->setText(path);
        QString error;
        loadImage(&error);
    });
    m_imageInfo = new QLabel(bar);
    m_imageInfo->setAccessibleName(tr("Image details"));
    SetLabelText(m_imageInfo, tr("no image"));
    grid->addWidget(caption(tr("&Image:"), m_imagePath), 0, 0);
    grid->addWidget(m_imagePath, 0, 1, 1, 7);
    grid->addWidget(choose, 0, 8);
    grid->addWidget(m_imageInfo, 1, 1, 1, 8);
    m_numbering = new QLabel(bar);
    m_numbering->setAccessibleName(tr("Numbering"));
    SetLabelText(m_numbering, tr("boards not numbered"));
    grid->addWidget(m_numbering, 3, 1, 1, 8);

    m_format = new QComboBox(bar);
    for (const QString &word : kFormats)
        m_format->addItem(FormatText(word), word);
    // As quillmar-flash reads an image when --format is left out.
    m_format->setCurrentIndex(int(kFormats.indexOf(ImageFormatWord(ImageFormat::Auto))));
    m_format->setAccessibleName(tr("Format"));
    connect(m_format, &QComboBox::currentIndexChanged, this, [this] {
        QString error;
        loadImage(&error);
    });
    m_address = new QLineEdit(bar);
    m_address->setAccessibleName(tr("Address"));
    m_address->setPlaceholderText(tr("the file's own, else 0x0800C800"));
    // Room for the whole hint: a cut one reads as a different address.
    m_address->setMinimumWidth(m_address->fontMetrics().horizontalAdvance(m_address->placeholderText()) + 24);
    m_pace = new QComboBox(bar);
    m_pace->addItem(tr("fixed"), QStringLiteral("fixed"));
    m_pace->addItem(tr("reply"), QStringLiteral("reply"));
    m_pace->setAccessibleName(tr("Pace"));
    m_grace = new QSpinBox(bar);
    m_grace->setRange(0, int(BootSession::kMaxGrace.count()));
    m_grace->setSuffix(tr(" ms"));
    m_grace->setAccessibleName(tr("Grace"));
    m_retries = new QSpinBox(bar);
    m_retries->setRange(0, kMaxRetries); // as the profile and quillmar-flash take them
    m_retries->setAccessibleName(tr("Retries"));
    m_trigger = new QComboBox(bar);
    m_trigger->addItem(tr("boot"), QStringLiteral("boot"));
    m_trigger->addItem(tr("stdin"), QStringLiteral("stdin"));
    m_trigger->setAccessibleName(tr("Trigger"));

    int column = 0;
    for (const auto &[text, widget] :
         std::initializer_list<std::pair<QString, QWidget *>>{{tr("&Format:"), m_format},
                                                              {tr("&Address:"), m_address},
                                                              {tr("&Pace:"), m_pace},
                                                              {tr("&Grace:"), m_grace},
                                                              {tr("&Retries:"), m_retries},
                                                              {tr("&Trigger:"), m_trigger}}) {
        auto *cell = new QHBoxLayout;
        cell->addWidget(caption(text, widget));
        cell->addWidget(widget, 1);
        grid->addLayout(cell, 2, column == 0 ? 0 : column + 1, 1, column == 0 ? 2 : 1);
        ++column;
    }
}

bool StationWindow::openProfile(const QString &path, QString *error)
{
    const auto loaded = LoadStationProfile(path);
    if (const auto *why = std::get_if<QString>(&loaded)) {
        if (error)
            *error = *why;
        return false;
    }
    m_profilePath = QFileInfo(path).absoluteFilePath();
    const StationProfile &profile = std::get<StationProfile>(loaded);
    // Texts made from now on speak it: log lines, tiles, messages. Captions
    // already made keep the language the window started in, rather than
    // every widget being retranslated; the next start reads the profile's
    // language before any caption is made. Open is off while a run lasts,
    // so no station thread translates meanwhile.
    if (profile.language)
        SpeakLanguage(*profile.language);
    showProfile(profile);
    return true;
}

void StationWindow::showProfile(const StationProfile &profile)
{
    m_slots = profile.stationSlots;
    m_records = profile.records;
    m_language = profile.language;
    m_numberAt = profile.numberAt;
    m_numberFormat = profile.numberFormat;
    m_numberPool = profile.numberPool;
    m_station = profile.station;
    m_operatorRequired = profile.operatorRequired;
    m_locked = profile.locked;
    {
        const QSignalBlocker block(m_format);
        m_format->setCurrentIndex(int(kFormats.indexOf(ImageFormatWord(profile.format.value_or(ImageFormat::Auto)))));
    }
    m_address->setText(profile.address ? QStringLiteral("0x%1")
                                             .arg(*profile.address, 8, 16, QChar(u'0'))
                                             .toUpper()
                                             .replace(QStringLiteral("0X"), QStringLiteral("0x"))
                                       : QString());
    m_pace->setCurrentIndex(profile.pace.value_or(Pace::Fixed) == Pace::Reply ? 1 : 0);
    m_grace->setValue(profile.grace.value_or(0));
    m_retries->setValue(profile.retries.value_or(0));
    m_trigger->setCurrentIndex(profile.trigger.value_or(ProfileTrigger::Boot) == ProfileTrigger::Stdin ? 1 : 0);
    m_imagePath->setText(ProfilePath(m_profilePath, profile.image));
    QString error;
    loadImage(&error);
    applyLock();
    QStringList numbering;
    if (m_numberAt) {
        numbering
            << tr("numbers boards at 0x%1").arg(QStringLiteral("%1").arg(*m_numberAt, 8, 16, QChar(u'0')).toUpper())
            << tr("format %1").arg(NumberFormatWord(m_numberFormat.value_or(NumberFormat{})))
            << tr("pool %1").arg(m_numberPool.value_or(QFileInfo(m_imagePath->text()).fileName()));
    }
    SetLabelText(m_numbering, numbering.isEmpty() ? tr("boards not numbered") : numbering.join(QStringLiteral(", ")));
    m_tilesFromRun = false;
    m_today.clear();
    m_imageToday = {};
    showImageToday();
    showPresence();
    countBeforeStart();
}

void StationWindow::showPresence()
{
    // A run's tiles keep its verdicts in sight until the next profile.
    if (m_run || m_tilesFromRun)
        return;
    clearTiles();
    const QList<AdapterSeen> &present = m_presence->present();
    std::vector<bool> named(size_t(present.size()), false);
    for (qsizetype i = 0; i < m_slots.size(); ++i) {
        const ProfileSlot &wanted = m_slots[i];
        SlotTile *tile =
            tileFor(wanted.label.isEmpty() ? (wanted.port.isEmpty() ? wanted.serial : wanted.port) : wanted.label);
        const auto found = std::find_if(present.begin(), present.end(),
                                        [&](const AdapterSeen &a) { return NamedSlotOf(m_slots, a) == i; });
        if (found != present.end()) {
            named[size_t(found - present.begin())] = true;
            tile->setSerial(found->serial);
            tile->setCountsKey(found->byPathLink.isEmpty() ? found->portName : found->byPathLink);
            showCounts(tile);
        }
        tile->showPresence(found != present.end());
    }
    // Without slots in the profile every adapter is the station's; with
    // them, the others are shown for what they are and never touched.
    for (qsizetype j = 0; j < present.size(); ++j) {
        if (named[size_t(j)])
            continue;
        SlotTile *tile = tileFor(present[j].portName, SocketName(present[j].byPathLink, present[j].portName));
        tile->setSerial(present[j].serial);
        tile->setCountsKey(present[j].byPathLink.isEmpty() ? present[j].portName : present[j].byPathLink);
        showCounts(tile);
        if (m_slots.isEmpty())
            tile->showPresence(true);
        else
            tile->showNotInProfile();
    }
}

void StationWindow::showImageToday()
{
    const auto [boards, passed] = m_imageToday;
    const QString text = boards == 0 ? tr("Today (local time), this image: no boards yet")
                                     : tr("Today (local time), this image: boards %1, passed %2, failed %3, yield %4 %")
                                           .arg(boards)
                                           .arg(passed)
                                           .arg(boards - passed)
                                           .arg(100.0 * passed / boards, 0, 'f', 1);
    m_todayLabel->setText(text);
    m_todayLabel->setAccessibleDescription(text);
}

QString StationWindow::stationName() const
{
    return m_station.value_or(QSysInfo::machineHostName());
}

void StationWindow::countBeforeStart()
{
    const auto records = recordsChoice();
    if (!std::holds_alternative<RecordsChoice>(records))
        return;
    const RecordsLocation location = std::get<RecordsChoice>(records).location;
    if (location.kind == RecordsLocation::Kind::None)
        return;
    const QString station = stationName();
    const QString imagePath = m_loaded ? QFileInfo(m_loaded->path).absoluteFilePath() : QString();
    const std::optional<quint16> crc = m_loaded ? std::optional(m_loaded->image->ImageCrc) : std::nullopt;
    const int generation = ++m_countGeneration;
    QThread *reader = QThread::create([this, location, station, imagePath, crc, generation] {
        const auto today = ReadStationToday(location, station, QDate::currentDate(), imagePath, crc);
        if (!today)
            return;
        QMetaObject::invokeMethod(
            this,
            [this, today = *today, generation] {
                if (generation == m_countGeneration && !m_run)
                    takeToday(today);
            },
            Qt::QueuedConnection);
    });
    connect(reader, &QThread::finished, this, [this, reader] {
        if (m_counting.removeOne(reader))
            reader->deleteLater();
    });
    m_counting << reader;
    reader->start();
}

void StationWindow::takeToday(const StationToday &today)
{
    m_today = today.perSlot;
    if (today.image)
        m_imageToday = {int(today.image->boards), int(today.image->passed)};
    showImageToday();
    for (SlotTile *tile : std::as_const(m_tiles))
        showCounts(tile);
}

void StationWindow::showCounts(SlotTile *tile)
{
    const SlotDayCount before = m_today.value(tile->countsKey());
    const SlotDayCount live = m_live.value(tile->slot());
    tile->setCounts(before.passed + live.passed, before.failed + live.failed);
}

void StationWindow::applyLock()
{
    const bool locked = m_locked.value_or(false);
    m_imagePath->setReadOnly(locked);
    m_address->setReadOnly(locked);
    for (QWidget *w : std::initializer_list<QWidget *>{m_choose, m_format, m_pace, m_grace, m_retries, m_trigger})
        w->setEnabled(!locked);
    m_saveAction->setEnabled(!locked);
    m_settings->setToolTip(locked ? tr("The profile is locked: its settings are read-only") : QString());
}

bool StationWindow::askOperator()
{
    if (!m_operatorRequired.value_or(false)) {
        m_operator.clear();
        SetLabelText(m_operatorLabel, QString());
        return true;
    }
    // A dialog of its own, so that a badge scanned here never reaches a
    // slot's board id field.
    QDialog ask(this);
    ask.setWindowTitle(tr("Operator"));
    auto *layout = new QVBoxLayout(&ask);
    auto *caption = new QLabel(tr("Who operates the station? Type your name or scan your badge, then Enter."), &ask);
    caption->setWordWrap(true);
    layout->addWidget(caption);
    auto *name = new QLineEdit(m_operator, &ask);
    name->setAccessibleName(tr("Operator name"));
    caption->setBuddy(name);
    layout->addWidget(name);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &ask);
    connect(buttons, &QDialogButtonBox::accepted, &ask, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, &ask, &QDialog::reject);
    layout->addWidget(buttons);
    name->selectAll();
    name->setFocus();
    if (ask.exec() != QDialog::Accepted || name->text().trimmed().isEmpty())
        return false;
    m_operator = name->text().trimmed();
    SetLabelText(m_operatorLabel, tr("Operator: %1").arg(m_operator));
    return true;
}

void StationWindow::clearTiles()
{
    qDeleteAll(m_tiles);
    m_tiles.clear();
}

StationProfile StationWindow::profile() const
{
    StationProfile p;
    p.image = m_imagePath->text();
    p.format = ParseImageFormat(m_format->currentData().toString());
    if (!m_address->text().trimmed().isEmpty())
        p.address = ParseStartAddress(m_address->text().trimmed());
    p.pace = m_pace->currentIndex() == 1 ? Pace::Reply : Pace::Fixed;
    p.grace = m_grace->value();
    p.retries = m_retries->value();
    p.trigger = m_trigger->currentIndex() == 1 ? ProfileTrigger::Stdin : ProfileTrigger::Boot;
    p.records = m_records;
    p.language = m_language;
    p.numberAt = m_numberAt;
    p.numberFormat = m_numberFormat;
    p.numberPool = m_numberPool;
    p.station = m_station;
    p.operatorRequired = m_operatorRequired;
    p.locked = m_locked;
    p.stationSlots = m_slots;
    return p;
}

bool StationWindow::saveProfile(const QString &path, QString *error)
{
    if (!m_address->text().trimmed().isEmpty() && !ParseStartAddress(m_address->text().trimmed())) {
        if (error)
            *error = StartAddressRefusal(m_address->text().trimmed());
        return false;
    }
    if (!SaveStationProfile(profile(), path, error))
        return false;
    m_profilePath = QFileInfo(path).absoluteFilePath();
    return true;
}

bool StationWindow::loadImage(QString *error)
{
    auto image = std::make_shared<Image>();
    SilentOutputs quiet; // the image's numbers show in the settings bar
    const QString path = m_imagePath->text();
    const ImageFileLoad load = LoadImageFile(
        *image, path, ParseImageFormat(m_format->currentData().toString()).value_or(ImageFormat::Bin), quiet);
    QString why;
    if (path.isEmpty())
        why = tr("no image");
    else if (load.error)
        why = load.error->describe(path);
    else if (image->ImageSize == 0)
        why = tr("cannot load %1: %2").arg(path, load.raw.reason.isEmpty() ? tr("no data") : load.raw.reason);
    if (!why.isEmpty()) {
        m_loaded.reset();
        SetLabelText(m_imageInfo, why);
        if (error)
            *error = why;
        return false;
    }
    m_loaded = LoadedImage{.image = image, .path = path, .format = load.format, .ownAddress = load.address};
    const QString sha256 = Sha256Hex(QByteArrayView(image->data(), qsizetype(image->ImageSize)));
    SetLabelText(m_imageInfo, tr("%1, %2 bytes, CRC-16 %3, SHA-256 %4…")
                                  .arg(QFileInfo(path).fileName())
                                  .arg(image->ImageSize)
                                  .arg(QString::number(image->ImageCrc, 16).rightJustified(4, u'0').toUpper())
                                  .arg(sha256.left(8)));
    return true;
}

bool StationWindow::anySlotHasAdapter() const
{
    // Asked of udev now, not of the watch: it may not have spoken yet.
    HotplugWatch watch;
    if (!watch.start())
        return true; // no udev to ask: the run finds out for itself
    const QList<AdapterSeen> present = watch.present();
    return std::any_of(present.begin(), present.end(),
                       [this](const AdapterSeen &a) { return m_slots.isEmpty() || NamedSlotOf(m_slots, a) >= 0; });
}

// The profile's records, else as quillmar-flash keeps them.
std::variant<RecordsChoice, QString> StationWindow::recordsChoice() const
{
    return ChooseRecords(
        RecordsAsk{.none = m_records && (m_records->isEmpty() || *m_records == u"none"),
                   .named = m_records,
                   .namedBy = QStringLiteral("records"),
                   .relativeTo = m_profilePath.isEmpty() ? QString() : QFileInfo(m_profilePath).path()},
        qEnvironmentVariableIsSet("QUILLMAR_RECORDS") ? std::optional(qEnvironmentVariable("QUILLMAR_RECORDS"))
                                                      : std::nullopt);
}

std::optional<RunPlan> StationWindow::runPlan()
{
    const auto refuse = [this](const QString &why) {
        QMessageBox::warning(this, tr("Start"), why);
        return std::nullopt;
    };
    QString error;
    if (!loadImage(&error))
        return refuse(error);
    const QString addressText = m_address->text().trimmed();
    const std::optional<quint32> address = addressText.isEmpty() ? std::nullopt : ParseStartAddress(addressText);
    if (!addressText.isEmpty() && !address)
        return refuse(StartAddressRefusal(addressText));
    const bool triggered = m_trigger->currentIndex() == 1;
    if (triggered && m_slots.size() != 1)
        return refuse(tr("The stdin trigger updates one slot: the profile must name exactly one."));
    if (!anySlotHasAdapter())
        return refuse(m_slots.isEmpty() ? tr("No adapter is plugged in: plug one in, then Start.")
                                        : tr("None of the profile's slots has its adapter plugged in: plug them in, "
                                             "then Start."));

    const auto records = recordsChoice();
    if (const auto *why = std::get_if<QString>(&records))
        return refuse(*why);
    // The profile's slots are the station; without any, every adapter is.
    const SlotChoice choice{.port = {}, .serial = {}, .all = m_slots.isEmpty(), .named = m_slots};
    auto plan = MakeRunPlan(
        RunAsk{.image = *m_loaded,
               .address = address,
               .addressName = QStringLiteral("The address"),
               .station = StationSettings{LineTiming{m_pace->currentIndex() == 1 ? Pace::Reply : Pace::Fixed,
                                                     std::chrono::milliseconds(m_grace->value())},
                                          m_retries->value()},
               .gap = LoopSettings::kDefaultGap,
               .triggered = triggered,
               .choice = choice,
               .operatorName = m_operator,
               .numbering = m_numberAt ? std::optional(
                                NumberingAsk{.place = NumberPlace{*m_numberAt, m_numberFormat.value_or(NumberFormat{})},
                                             .pool = m_numberPool.value_or(QString()),
                                             .first = std::nullopt})
                                       : std::nullopt,
               .stationName = m_station.value_or(QString())},
        std::get<RecordsChoice>(records));
    if (const auto *refusal = std::get_if<RunRefusal>(&plan))
        return refuse(refusal->text);
    return std::get<RunPlan>(std::move(plan));
}

void StationWindow::start()
{
    if (m_run)
        return;
    if (!askOperator())
        return;
    std::optional<RunPlan> plan = runPlan();
    if (!plan)
        return;
    // The pool before any board: a station that cannot number boards does
    // not start.
    if (plan->numbering) {
        if (const auto refusal = PreparePool(*plan->numbering, std::nullopt)) {
            QMessageBox::warning(this, tr("Start"), refusal->text);
            return;
        }
    }
    const RecordsChoice records = plan->records;
    auto run = std::make_unique<StationRun>(std::move(*plan));
    if (const QString why = run->recordsProblem(); !why.isEmpty()) {
        // Asked for (by the profile or QUILLMAR_RECORDS) rather than the
        // default: a store that cannot be opened refuses the run, as
        // quillmar-flash does.
        if (records.asked) {
            QMessageBox::warning(
                this, tr("Start"),
                RecordsRefusal(records.location.displayText(), why,
                               QStringLiteral("a profile with \"records\": \"\" updates without them")));
            return;
        }
        QMessageBox::warning(this, tr("Start"), RecordsWarning(records.location.displayText(), why));
    }

    // What the tiles show of each port is looked up as the run names it.
    m_links.clear();
    m_serials.clear();
    m_tilesFromRun = true;
    clearTiles();
    m_live.clear();
    m_today.clear();
    m_imageToday = {};
    showImageToday();
    m_run = std::move(run);
    connectRun(*m_run);
    setRunning(true);
    SetLabelText(m_status, tr("Running"));
    m_run->start();
    focusScanner();
}

void StationWindow::connectRun(StationRun &run)
{
    SlotSignals *s = run.slotSignals();
    connect(s, &SlotSignals::slotMade, this, [this](const QString &slot) { tileFor(slot); });
    connect(s, &SlotSignals::stateChanged, this, [this](const QString &slot, SlotState state, const QString &port) {
        SlotTile *tile = tileFor(slot);
        tile->setState(state);
        if (const QString serial = serialOf(port); !serial.isEmpty())
            tile->setSerial(serial);
        if (state == SlotState::Waiting)
            focusScanner();
    });
    connect(s, &SlotSignals::boardArrived, this,
            [this](const QString &slot, const QString &serial, const QString &id, const QString &number) {
                SlotTile *tile = tileFor(slot);
                tile->startBoardLog();
                tile->setBoard(id, number);
                if (!serial.isEmpty())
                    tile->setSerial(serial);
            });
    connect(s, &SlotSignals::attemptStarted, this,
            [this](const QString &slot, int attempt, int attempts) { tileFor(slot)->setAttempt(attempt, attempts); });
    connect(s, &SlotSignals::halted, this, [this](const QString &slot, const QString &why) {
        tileFor(slot)->setHalted(why);
        SetLabelText(m_status, why);
    });
    connect(s, &SlotSignals::boardEnded, this,
            [this](const QString &slot, bool passed, const QString &outcomeWords, const QString &cause) {
                SlotTile *tile = tileFor(slot);
                SlotDayCount &live = m_live[slot];
                (passed ? live.passed : live.failed) += 1;
                tile->endBoard(passed ? QString() : outcomeWords, cause);
                ++m_imageToday.first;
                m_imageToday.second += passed ? 1 : 0;
                showImageToday();
                showCounts(tile);
            });
    connect(s, &SlotSignals::logLine, this,
            [this](const QString &slot, const QString &line, qint64 ms) { tileFor(slot)->addLogLine(line, ms); });
    connect(s, &SlotSignals::progressStep, this,
            [this](const QString &slot, int done, int step, int bank) { tileFor(slot)->setStep(done, step, bank); });
    connect(&run, &StationRun::dayCounted, this, [this](const StationToday &today) {
        m_today = today.perSlot;
        if (today.image) {
            m_imageToday.first += int(today.image->boards);
            m_imageToday.second += int(today.image->passed);
        }
        showImageToday();
        for (SlotTile *tile : std::as_const(m_tiles))
            showCounts(tile);
    });
    connect(&run, &StationRun::finished, this, &StationWindow::runEnded, Qt::QueuedConnection);
}

void StationWindow::scanned(SlotTile *tile, const QString &id)
{
    if (!m_run)
        return;
    // A scan no slot waits for would be taken by whichever board comes
    // next, perhaps long after the one it was read from is gone.
    if (tile->state() != SlotState::Waiting) {
        const QString why = tr("Scan \"%1\" refused: no slot is waiting for a board").arg(id);
        tile->setHalted(why);
        SetLabelText(m_status, why);
        return;
    }
    SetLabelText(m_status, tr("Running"));
    m_run->trigger(id);
}

void StationWindow::focusScanner()
{
    for (SlotTile *tile : std::as_const(m_tiles)) {
        if (QLineEdit *field = tile->boardIdField(); field && field->isEnabled()) {
            field->setFocus(Qt::OtherFocusReason);
            return;
        }
    }
}

void StationWindow::stop()
{
    if (!m_run)
        return;
    m_run->stopTaking();
    m_stop->setEnabled(false);
    SetLabelText(m_status, tr("Stopping: no new boards; updates running finish"));
}

void StationWindow::runEnded()
{
    if (!m_run)
        return;
    m_run->wait();
    m_run.reset();
    setRunning(false);
    SetLabelText(m_status, tr("Stopped"));
    if (m_closeWhenEnded)
        close();
}

void StationWindow::setRunning(bool running)
{
    m_settings->setEnabled(!running);
    m_start->setEnabled(!running);
    m_stop->setEnabled(running);
    m_openAction->setEnabled(!running);
    for (SlotTile *tile : std::as_const(m_tiles))
        tile->setBoardIdEnabled(running);
}

QString StationWindow::serialOf(const QString &port)
{
    if (port.isEmpty())
        return QString();
    if (!m_serials.contains(port)) {
        // One listing for every adapter there now; a port it does not name
        // (a bare pseudo-terminal) has no serial number.
        for (const AdapterPort &a : ListAdapterPorts())
            m_serials.insert(a.portName, a.serialNumber);
        if (!m_serials.contains(port))
            m_serials.insert(port, QString());
    }
    return m_serials.value(port);
}

QString StationWindow::linkOf(const QString &port)
{
    const auto known = m_links.constFind(port);
    if (known != m_links.constEnd())
        return *known;
    return *m_links.insert(port, ByPathLinkOf(port));
}

SlotTile *StationWindow::tileFor(const QString &slot, QString label)
{
    for (SlotTile *tile : std::as_const(m_tiles)) {
        if (tile->slot() == slot)
            return tile;
    }
    // A slot the profile labels is named so by the run; others by their
    // port, shown as their USB socket.
    const bool labelled =
        std::any_of(m_slots.begin(), m_slots.end(), [&slot](const ProfileSlot &named) { return named.label == slot; });
    if (label.isEmpty())
        label = labelled ? slot : SocketName(linkOf(slot), slot);
    // The profile's label is the slot's whole name ("Место 1").
    const bool named = labelled || std::any_of(m_slots.begin(), m_slots.end(), [&label](const ProfileSlot &s) {
                           return s.label == label;
                       });
    auto *tile = new SlotTile(slot, named && !label.isEmpty() ? label : tr("Slot %1").arg(label),
                              m_trigger->currentIndex() == 1, m_tileArea);
    tile->setSerial(serialOf(slot));
    const QString link = linkOf(slot);
    tile->setCountsKey(link.isEmpty() ? slot : link);
    showCounts(tile);
    tile->setBoardIdEnabled(m_run != nullptr);
    connect(tile, &SlotTile::boardIdEntered, this, [this, tile](const QString &id) { scanned(tile, id); });
    connect(tile, &SlotTile::logWanted, this, [this, tile] { showLog(tile); });
    m_tiles << tile;
    placeTile(tile);
    return tile;
}

void StationWindow::placeTile(SlotTile *tile)
{
    Q_UNUSED(tile)
    // Up to four side by side, rows below; beyond eight the area scrolls.
    const int columns = m_tiles.size() <= 4 ? int(m_tiles.size()) : 4;
    for (int i = 0; i < m_tiles.size(); ++i) {
        m_tileGrid->removeWidget(m_tiles[i]);
        m_tileGrid->addWidget(m_tiles[i], i / columns, i % columns);
    }
    for (int c = 0; c < 4; ++c)
        m_tileGrid->setColumnStretch(c, c < columns ? 1 : 0);
    const int rows = columns == 0 ? 0 : int((m_tiles.size() + columns - 1) / columns);
    for (int r = 0; r < m_tileGrid->rowCount(); ++r)
        m_tileGrid->setRowStretch(r, r < rows ? 1 : 0);
    for (qsizetype i = 1; i < m_tiles.size(); ++i)
        setTabOrder(m_tiles[i - 1], m_tiles[i]);
}

void StationWindow::showHistory()
{
    QString error;
    const auto records = recordsChoice();
    if (const auto *why = std::get_if<QString>(&records)) {
        QMessageBox::warning(this, tr("History"), *why);
        return;
    }
    const RecordsLocation &location = std::get<RecordsChoice>(records).location;
    if (location.kind == RecordsLocation::Kind::None || !m_loaded) {
        QMessageBox::information(this, tr("History"),
                                 !m_loaded ? tr("No image: its records are what History shows.")
                                           : tr("This station keeps no records."));
        return;
    }
    const Image &image = *m_loaded->image;
    HistoryDialog dialog(location, Sha256Hex(QByteArrayView(image.data(), qsizetype(image.ImageSize))), this);
    dialog.exec();
}

void StationWindow::showLog(SlotTile *tile)
{
    // The running board's lines, and the last finished board's one tab away:
    // a failure's log must outlast the next board's start.
    QList<std::pair<QString, QString>> logs;
    if (tile->boardRunning())
        logs.append({tr("This board"), tile->boardLog()});
    if (!tile->finishedTitle().isEmpty())
        logs.append({tr("Last finished: %1").arg(tile->finishedTitle()), tile->finishedLog()});
    if (logs.isEmpty())
        logs.append({tr("This board"), tile->boardLog()});
    ShowLogs(this, tr("Log: %1").arg(tile->title()), logs);
}

void StationWindow::closeEvent(QCloseEvent *event)
{
    if (!m_run || !m_run->running()) {
        event->accept();
        return;
    }
    const bool updating = std::any_of(m_tiles.begin(), m_tiles.end(),
                                      [](const SlotTile *t) { return t->state() == SlotState::Updating; });
    if (updating) {
        QMessageBox ask(QMessageBox::Question, QStringLiteral("quillmar-station"),
                        tr("Updates are running. Wait for them to finish, or stop them now? A board "
                           "stopped now is left mid-update."),
                        QMessageBox::NoButton, this);
        QPushButton *wait = ask.addButton(tr("Wait for them"), QMessageBox::AcceptRole);
        QPushButton *now = ask.addButton(tr("Stop them now"), QMessageBox::DestructiveRole);
        ask.addButton(QMessageBox::Cancel);
        ask.setDefaultButton(wait);
        ask.exec();
        if (ask.clickedButton() == wait) {
            m_closeWhenEnded = true;
            stop();
            SetLabelText(m_status, tr("Closing once the updates running finish"));
            event->ignore();
            return;
        }
        if (ask.clickedButton() != now) {
            event->ignore();
            return;
        }
    }
    // Nothing is left running behind the window: every port closes first.
    m_run->cancel();
    m_run->wait();
    m_run.reset();
    event->accept();
}

} // namespace quillmar
