#pragma once

#include "image.h"
#include "runplan.h"
#include "slotstate.h"
#include "stationprofile.h"
#include "stationtoday.h"

#include <QHash>
#include <QMainWindow>

#include <memory>

class QAction;
class QComboBox;
class QGridLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QThread;
class QWidget;

namespace quillmar {

class PresenceWatch;

// The station window's language: the one chosen, but the source's mixed
// English captions and Russian log lines are English throughout, so that one
// screen speaks one language.
Language StationLanguage(Language chosen);
class SlotTile;
class StationRun;

// The production operator's screen: the station's settings along the top,
// Start and Stop, and one tile per slot.
class StationWindow : public QMainWindow
{
    Q_OBJECT

public:
    explicit StationWindow(QWidget *parent = nullptr);
    ~StationWindow() override;
    StationWindow(const StationWindow &) = delete;
    StationWindow &operator=(const StationWindow &) = delete;

    // Takes the profile's settings; false with the reason when it is refused
    // (then nothing changes).
    bool openProfile(const QString &path, QString *error);
    // pin: the profile pins the image now loaded (its SHA-256); without, a
    // pin the profile had stays as it was.
    bool saveProfile(const QString &path, QString *error, bool pin = false);
    StationProfile profile() const;

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    void buildSettings(QWidget *bar);
    void showProfile(const StationProfile &profile);
    // The settings bar's fields, each under its profile field's key.
    QList<std::pair<QString, QWidget *>> fieldWidgets() const;
    // Loads the image the settings name and shows its size and checksums.
    bool loadImage(QString *error);
    // The image loaded: its name, size, checksums and whether it is the pinned one.
    void showImage();
    // The run the settings ask for, or nothing when one of them is refused
    // (then the refusal has been shown).
    std::optional<RunPlan> runPlan();
    std::variant<RecordsChoice, QString> recordsChoice() const;
    void start();
    void connectRun(StationRun &run);
    void stop();
    void runEnded();
    void setRunning(bool running);
    void placeTile(SlotTile *tile);
    // The slot's tile, made on first asking; label: what it shows as the
    // slot's name, else the profile's label or the USB socket.
    SlotTile *tileFor(const QString &slot, QString label = {});
    void clearTiles();
    // Before a run: a tile per slot with its adapter there or not.
    void showPresence();
    bool anySlotHasAdapter() const;
    // A port's adapter serial number and by-path link, looked up once a run.
    QString serialOf(const QString &port);
    QString linkOf(const QString &port);
    void showLog(SlotTile *tile);
    void showHistory();
    // Today's boards of the image, passed, failed and yield, in the status bar.
    void showImageToday();
    // The station's counts of today read off the window's thread, then shown
    // (unless a run has started meanwhile).
    void countBeforeStart();
    void takeToday(const StationToday &today);
    void showCounts(SlotTile *tile);
    // What the records call this station.
    QString stationName() const;
    // A scan typed or read into a tile's board id field.
    void scanned(SlotTile *tile, const QString &id);
    void focusScanner();
    // The profile's lock: every setting read-only, Save off.
    void applyLock();
    // Asks who operates the station, when the profile wants it: false when
    // the operator gave no name (then the run does not start).
    bool askOperator();

    QString m_profilePath;
    // The profile opened: what the settings bar does not show (slots, records,
    // language, numbering) is taken from here for the run and for Save.
    StationProfile m_profile;
    std::optional<LoadedImage> m_loaded;

    QAction *m_openAction = nullptr;
    QAction *m_saveAction = nullptr;
    QPushButton *m_choose = nullptr;
    QLabel *m_numbering = nullptr;
    QLabel *m_operatorLabel = nullptr;
    QString m_operator; // asked at Start, kept for the run, never saved
    QWidget *m_settings = nullptr;
    QLineEdit *m_imagePath = nullptr;
    QLabel *m_imageInfo = nullptr;
    QComboBox *m_format = nullptr;
    QLineEdit *m_address = nullptr;
    QComboBox *m_pace = nullptr;
    QSpinBox *m_grace = nullptr;
    QSpinBox *m_retries = nullptr;
    QComboBox *m_trigger = nullptr;
    QPushButton *m_start = nullptr;
    QPushButton *m_stop = nullptr;
    QLabel *m_status = nullptr;
    QWidget *m_tileArea = nullptr;
    QGridLayout *m_tileGrid = nullptr;
    QList<SlotTile *> m_tiles;
    QHash<QString, QString> m_links;      // port -> by-path link, as first looked up in a run
    QHash<QString, QString> m_serials;    // port -> adapter serial number, likewise
    QHash<QString, SlotDayCount> m_today; // records' slot -> boards today before this run
    QHash<QString, SlotDayCount> m_live;  // slot -> boards of this run

    PresenceWatch *m_presence = nullptr;
    QLabel *m_todayLabel = nullptr;
    std::pair<int, int> m_imageToday; // boards, passed: the records' today before the run, and the run's
    bool m_tilesFromRun = false;      // the tiles show a run's, not the adapters present

    QList<QThread *> m_counting; // readers of today's counts still running
    int m_countGeneration = 0;   // the reader whose counts are shown; older ones are dropped

    std::unique_ptr<StationRun> m_run;
    bool m_opening = false;   // the run's records and pool are being opened
    bool m_stopAsked = false; // Stop was pressed during this run
    bool m_closeWhenEnded = false;
};

} // namespace quillmar
