#include "stationwindow.h"

#include "discovery.h"
#include "flashrecord.h"
#include "historydialog.h"
#include "imagefile.h"
#include "language.h"
#include "portpath.h"
#include "presencewatch.h"
#include "silentoutputs.h"
#include "runplan.h"
#include "slotplace.h"
#include "slottile.h"
#include "startaddress.h"
#include "stationrun.h"
#include "stationsettings.h"

#include <QAction>
#include <QCheckBox>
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

// The text doubles as the accessible description, so a screen reader gets the current value while
// the accessible name goes on saying which label it is.
void SetLabelText(QLabel *label, const QString &text)
{
    label->setText(text);
    label->setAccessibleDescription(text);
}

// A field's value as its profile row's text; "" is the field's own default
// (the first of a list, a spin box's least, an empty line).
QString FieldText(const QWidget *widget)
{
    // A list shows its words in the window's language and keeps the profile's.
    if (const auto *box = qobject_cast<const QComboBox *>(widget))
        return box->currentData().toString();
    if (const auto *spin = qobject_cast<const QSpinBox *>(widget))
        return QString::number(spin->value());
    return qobject_cast<const QLineEdit *>(widget)->text().trimmed();
}

void ShowFieldText(QWidget *widget, const QString &text)
{
    if (auto *box = qobject_cast<QComboBox *>(widget)) {
        const QSignalBlocker block(box);
        box->setCurrentIndex(std::max(0, box->findData(text)));
    } else if (auto *spin = qobject_cast<QSpinBox *>(widget)) {
        spin->setValue(text.isEmpty() ? spin->minimum() : text.toInt());
    } else {
        qobject_cast<QLineEdit *>(widget)->setText(text);
    }
}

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
    if (word == u"elf")
        return StationWindow::tr("elf");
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
        // Qt's own dialog, since a native one has no place for the check box.
        QFileDialog dialog(this, tr("Save profile"), m_profilePath, tr("Station profiles (*.json);;All files (*)"));
        dialog.setOption(QFileDialog::DontUseNativeDialog);
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        auto *pin = new QCheckBox(tr("&Pin this image: the profile runs only an image with its SHA-256"), &dialog);
        pin->setAccessibleName(tr("Pin image"));
        pin->setEnabled(m_loaded.has_value());
        if (auto *grid = qobject_cast<QGridLayout *>(dialog.layout()))
            grid->addWidget(pin, grid->rowCount(), 0, 1, grid->columnCount());
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
            return;
        QString error;
        if (!saveProfile(dialog.selectedFiles().constFirst(), &error, pin->isChecked()))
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
    // Auto first: as quillmar-flash reads an image when --format is left out.
    for (const ImageFormat format : kImageFormats)
        m_format->addItem(FormatText(ImageFormatWord(format)), ImageFormatWord(format));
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

// Reads a profile and shows it. When it cannot be read, the reason goes to error, if one is given,
// and the window keeps the profile and settings it had.
bool StationWindow::openProfile(const QString &path, QString *error)
{
    const auto loaded = LoadStationProfile(path);
    if (const auto *why = std::get_if<QString>(&loaded)) {
        if (error)
            *error = *why;
        return false;
    }
    // Kept absolute, because the profile's image and records paths are resolved against it later,
    // when the working directory may be another.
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
    m_profile = profile;
    for (const auto &[key, widget] : fieldWidgets())
        ShowFieldText(widget, ProfileFieldNamed(key)->text(profile).value_or(QString()));
    m_imagePath->setText(ProfilePath(m_profilePath, profile.image));
    QString error;
    loadImage(&error);
    applyLock();
    QStringList numbering;
    if (m_profile.numberAt) {
        numbering << tr("numbers boards at 0x%1")
                         .arg(QStringLiteral("%1").arg(*m_profile.numberAt, 8, 16, QChar(u'0')).toUpper())
                  << tr("format %1").arg(NumberFormatWord(m_profile.numberFormat.value_or(NumberFormat{})))
                  << tr("pool %1").arg(m_profile.numberPool.value_or(QFileInfo(m_imagePath->text()).fileName()));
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
    for (qsizetype i = 0; i < m_profile.stationSlots.size(); ++i) {
        const ProfileSlot &wanted = m_profile.stationSlots[i];
        SlotTile *tile =
            tileFor(wanted.label.isEmpty() ? (wanted.port.isEmpty() ? wanted.serial : wanted.port) : wanted.label);
        const auto found = std::find_if(present.begin(), present.end(), [&](const AdapterSeen &a) {
            return NamedSlotOf(m_profile.stationSlots, a) == i;
        });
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
        if (m_profile.stationSlots.isEmpty())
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
    return m_profile.station.value_or(QSysInfo::machineHostName());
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
    const QString sha256 = m_loaded ? m_loaded->sha256() : QString();
    const int generation = ++m_countGeneration;
    QThread *reader = QThread::create([this, location, station, sha256, generation] {
        const auto today = ReadStationToday(location, station, QDate::currentDate(), sha256);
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
    const bool locked = m_profile.locked.value_or(false);
    m_imagePath->setReadOnly(locked);
    m_address->setReadOnly(locked);
    for (QWidget *w : std::initializer_list<QWidget *>{m_choose, m_format, m_pace, m_grace, m_retries, m_trigger})
        w->setEnabled(!locked);
    m_saveAction->setEnabled(!locked);
    m_settings->setToolTip(locked ? tr("The profile is locked: its settings are read-only") : QString());
}

bool StationWindow::askOperator()
{
    if (!m_profile.operatorRequired.value_or(false)) {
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
    // The tiles are deleted at once rather than later, so the list is emptied with them; tileFor()
    // searches it and must not meet a deleted tile.
    qDeleteAll(m_tiles);
    m_tiles.clear();
}

StationProfile StationWindow::profile() const
{
    StationProfile p = m_profile;
    p.image = m_imagePath->text();
    for (const auto &[key, widget] : fieldWidgets()) {
        const ProfileField &field = *ProfileFieldNamed(key);
        const QString text = FieldText(widget);
        if (text.isEmpty() || !field.assign(p, text))
            field.clear(p);
    }
    return p;
}

QList<std::pair<QString, QWidget *>> StationWindow::fieldWidgets() const
{
    return {{QStringLiteral("format"), m_format},   {QStringLiteral("address"), m_address},
            {QStringLiteral("pace"), m_pace},       {QStringLiteral("grace"), m_grace},
            {QStringLiteral("retries"), m_retries}, {QStringLiteral("trigger"), m_trigger}};
}

bool StationWindow::saveProfile(const QString &path, QString *error, bool pin)
{
    if (!m_address->text().trimmed().isEmpty() && !ParseStartAddress(m_address->text().trimmed())) {
        if (error)
            *error = StartAddressRefusal(m_address->text().trimmed());
        return false;
    }
    if (pin && !loadImage(error))
        return false;
    StationProfile saved = profile();
    if (pin)
        saved.imageSha256 = m_loaded->sha256();
    if (!SaveStationProfile(saved, path, error))
        return false;
    m_profilePath = QFileInfo(path).absoluteFilePath();
    m_profile.imageSha256 = saved.imageSha256;
    showImage();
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
    showImage();
    return true;
}

void StationWindow::showImage()
{
    if (!m_loaded)
        return;
    const Image &image = *m_loaded->image;
    const QString sha256 = m_loaded->sha256();
    QString text = tr("%1, %2 bytes, CRC-16 %3, SHA-256 %4…")
                       .arg(QFileInfo(m_loaded->path).fileName())
                       .arg(image.ImageSize)
                       .arg(QString::number(image.ImageCrc, 16).rightJustified(4, u'0').toUpper())
                       .arg(sha256.left(8));
    // Start refuses an image the profile does not pin; that is seen here first.
    if (const std::optional<QString> &pinned = m_profile.imageSha256)
        text += *pinned == sha256 ? tr(", pinned") : tr(", not the pinned %1…").arg(pinned->left(8));
    SetLabelText(m_imageInfo, text);
}

bool StationWindow::anySlotHasAdapter() const
{
    // Asked of udev now, not of the watch: it may not have spoken yet.
    HotplugWatch watch;
    if (!watch.start())
        return true; // no udev to ask: the run finds out for itself
    const QList<AdapterSeen> present = watch.present();
    return std::any_of(present.begin(), present.end(), [this](const AdapterSeen &a) {
        return m_profile.stationSlots.isEmpty() || NamedSlotOf(m_profile.stationSlots, a) >= 0;
    });
}

// The profile's records, else as quillmar-flash keeps them.
std::variant<RecordsChoice, QString> StationWindow::recordsChoice() const
{
    return ChooseRecords(
        RecordsAsk{.none = m_profile.records && (m_profile.records->isEmpty() || *m_profile.records == u"none"),
                   .named = m_profile.records,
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
    const StationProfile asked = profile();
    const bool triggered = asked.trigger == ProfileTrigger::Stdin;
    if (triggered && m_profile.stationSlots.size() != 1)
        return refuse(tr("The stdin trigger updates one slot: the profile must name exactly one."));
    if (!anySlotHasAdapter())
        return refuse(m_profile.stationSlots.isEmpty()
                          ? tr("No adapter is plugged in: plug one in, then Start.")
                          : tr("None of the profile's slots has its adapter plugged in: plug them in, "
                               "then Start."));
    // Two slots on one adapter: the second would never get a board.
    if (const QString shared = SlotsSharingAnAdapter(m_profile.stationSlots, ListAdapterPorts(), ResolvePortPath);
        !shared.isEmpty())
        return refuse(shared);

    const auto records = recordsChoice();
    if (const auto *why = std::get_if<QString>(&records))
        return refuse(*why);
    std::optional<HookSettings> hook;
    if (!asked.onResult.isEmpty()) {
        QStringList argv = asked.onResult;
        if (argv.first().contains(u'/') && !m_profilePath.isEmpty())
            argv.first() = ProfilePath(m_profilePath, argv.first());
        const auto program = CheckHookProgram(argv.first());
        if (program.index() == 1)
            return refuse(std::get<1>(program));
        argv.first() = std::get<0>(program);
        hook = HookSettings{.argv = argv,
                            .timeout = asked.onResultTimeout ? std::chrono::seconds(*asked.onResultTimeout)
                                                             : HookSettings::kDefaultTimeout,
                            .imageSha256 = {}};
    }
    // The profile's slots are the station; without any, every adapter is.
    const SlotChoice choice{
        .port = {}, .serial = {}, .all = m_profile.stationSlots.isEmpty(), .named = m_profile.stationSlots};
    auto plan = MakeRunPlan(
        RunAsk{.image = *m_loaded,
               .address = address,
               .addressName = QStringLiteral("The address"),
               .station = StationSettings{LineTiming{asked.pace.value_or(Pace::Fixed),
                                                     std::chrono::milliseconds(asked.grace.value_or(0))},
                                          asked.retries.value_or(0)},
               .gap = LoopSettings::kDefaultGap,
               .triggered = triggered,
               .choice = choice,
               .operatorName = m_operator,
               .numbering = asked.numberAt ? std::optional(NumberingAsk{
                                .place = NumberPlace{*asked.numberAt, asked.numberFormat.value_or(NumberFormat{})},
                                .pool = asked.numberPool.value_or(QString()),
                                .first = std::nullopt})
                                           : std::nullopt,
               .pinnedSha256 = asked.imageSha256,
               .hook = hook,
               .stationName = asked.station.value_or(QString())},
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
    // The records and the pool open on the run's thread: what they answer
    // (or not) comes back as the run's first signal.
    const bool opensRecords = plan->records.location.kind != RecordsLocation::Kind::None;
    auto run = std::make_unique<StationRun>(std::move(*plan));
    // What the tiles show of each port is looked up as the run names it.
    m_links.clear();
    m_serials.clear();
    m_tilesFromRun = true;
    // While the records open, the tiles there say so; the run's own come after.
    if (!opensRecords)
        clearTiles();
    m_live.clear();
    m_today.clear();
    m_imageToday = {};
    showImageToday();
    m_run = std::move(run);
    connectRun(*m_run);
    setRunning(true);
    m_opening = true;
    if (opensRecords) {
        for (SlotTile *tile : std::as_const(m_tiles))
            tile->showOpening();
        SetLabelText(m_status, tr("opening records…"));
    } else {
        SetLabelText(m_status, tr("Running"));
    }
    m_run->start();
    focusScanner();
}

void StationWindow::connectRun(StationRun &run)
{
    connect(&run, &StationRun::opened, this, [this](bool ready, const QString &refusal, const QString &warning) {
        m_opening = false;
        if (!ready) {
            m_tilesFromRun = false; // the adapters are shown again once the run has ended
            // Stopped during the open: nothing to tell but that it stopped.
            if (!m_stopAsked)
                QMessageBox::warning(this, tr("Start"), refusal);
            return;
        }
        if (!m_stopAsked)
            SetLabelText(m_status, tr("Running"));
        // The presence tiles made way for the run's own.
        clearTiles();
        if (!warning.isEmpty())
            QMessageBox::warning(this, tr("Start"), warning);
    });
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
    connect(s, &SlotSignals::hookEnded, this, [this](const QString &slot, const QString &what, bool ok) {
        // A hook that did its work says nothing over the board's own line.
        if (!ok)
            tileFor(slot)->setHookFailure(what);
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
    m_run->session().trigger(id);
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
    m_stopAsked = true;
    // No board is taken before the records are open: the open is called off.
    if (m_opening)
        m_run->session().cancel();
    else
        m_run->session().stopTaking();
    m_stop->setEnabled(false);
    SetLabelText(m_status, tr("Stopping: no new boards; updates running finish"));
}

void StationWindow::runEnded()
{
    if (!m_run)
        return;
    m_run->wait();
    m_run.reset();
    m_opening = false;
    m_stopAsked = false;
    setRunning(false);
    SetLabelText(m_status, tr("Stopped"));
    showPresence();
    if (m_closeWhenEnded)
        close();
}

// Switches the window between its two modes. Settings stay off during a run, so what they show is
// what the run was started with. Tiles made later take their state from m_run in tileFor().
void StationWindow::setRunning(bool running)
{
    m_settings->setEnabled(!running);
    m_start->setEnabled(!running);
    m_stop->setEnabled(running);
    m_openAction->setEnabled(!running);
    for (SlotTile *tile : std::as_const(m_tiles))
        tile->setBoardIdEnabled(running);
}

// The serial number of the adapter on a port, empty when it has none or the port is unknown. One
// listing fills the cache for all adapters found, and answers stand until start() clears it.
QString StationWindow::serialOf(const QString &port)
{
    if (port.isEmpty())
        return QString();
    if (!m_serials.contains(port)) {
        // One listing for every adapter there now; a port it does not name
        // (a bare pseudo-terminal) has no serial number.
        for (const AdapterPort &a : ListAdapterPorts())
            m_serials.insert(a.portName, a.serialNumber);
        // An unknown port is remembered as empty, so asking again does not list the adapters
        // again.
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
    // An empty link is cached as well, so a port without one is looked up once.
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
    const bool labelled = std::any_of(m_profile.stationSlots.begin(), m_profile.stationSlots.end(),
                                      [&slot](const ProfileSlot &named) { return named.label == slot; });
    if (label.isEmpty())
        label = labelled ? slot : SocketName(linkOf(slot), slot);
    // The profile's label is the slot's whole name ("Место 1").
    const bool named = labelled
                    || std::any_of(m_profile.stationSlots.begin(), m_profile.stationSlots.end(),
                                   [&label](const ProfileSlot &s) { return s.label == label; });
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
    HistoryDialog dialog(location, m_loaded->sha256(), this);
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
    m_run->session().cancel();
    m_run->wait();
    m_run.reset();
    event->accept();
}

} // namespace quillmar
