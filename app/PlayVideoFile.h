// The play-file screen's own state and steps (PlayVideoFile.qml draws it):
// the chosen file's name and thumbnail, the drop and open-panel roads into
// the play-file model. One per shown screen; GUI thread. The thumbnail is
// grabbed on a worker thread and dropped when another file came meanwhile.
#pragma once

#include <QFileDialog>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QVariantList>
#include <atomic>
#include <memory>

#include "app/DeviceManagerModel.h"
#include "app/PlayVideoFileModel.h"

class QWindow;

namespace kst::app {

class PlayVideoFile : public QObject {
  Q_OBJECT
  Q_PROPERTY(QObject* model READ modelObject WRITE setModelObject NOTIFY modelChanged)
  Q_PROPERTY(QObject* deviceManager READ deviceManagerObject WRITE setDeviceManagerObject NOTIFY
                 deviceManagerChanged)
  Q_PROPERTY(bool hasCurrentDevice READ hasCurrentDevice NOTIFY currentDeviceChanged)
  Q_PROPERTY(QString deviceAlias READ deviceAlias NOTIFY currentDeviceChanged)
  Q_PROPERTY(QString selectedFileName READ selectedFileName NOTIFY selectedFileNameChanged)
  // A data URL of the picture; empty until a file was chosen.
  Q_PROPERTY(QString fileThumbnail READ fileThumbnail NOTIFY fileThumbnailChanged)

 public:
  // The largest thumbnail, in points.
  static constexpr int kThumbnailWidth = 120;
  static constexpr int kThumbnailHeight = 80;

  explicit PlayVideoFile(QObject* parent = nullptr);
  ~PlayVideoFile() override;

  // The models a new screen takes (tests); none: the process's shared ones.
  static void setDefaultModels(PlayVideoFileModel* model, DeviceManagerModel* deviceManager);

  PlayVideoFileModel* model() const;
  QObject* modelObject() const { return model(); }
  void setModelObject(QObject* model);
  DeviceManagerModel* deviceManager() const;
  QObject* deviceManagerObject() const { return deviceManager(); }
  void setDeviceManagerObject(QObject* manager);
  bool hasCurrentDevice() const;
  QString deviceAlias() const;
  QString selectedFileName() const { return selectedFileName_; }
  QString fileThumbnail() const { return fileThumbnail_; }

  // A drop's URLs: refused (false) without a TV, without items or when the
  // first is not a local file; otherwise the first is chosen.
  Q_INVOKABLE bool handleDrop(const QVariantList& urls);
  // Qt's own file dialog, shown without blocking, above `panel`.
  Q_INVOKABLE void showOpenPanel(QWindow* panel);
  // The chosen-file steps shared by the drop and the open panel.
  Q_INVOKABLE void chooseFile(const QUrl& url);
  // Whether the play/pause button shows for this TV in this transport state.
  Q_INVOKABLE static bool showsPlayPause(const QString& alias, int transportState) {
    return PlayVideoFileModel::showsPlayPause(alias.toStdString(), transportState);
  }
  Q_INVOKABLE static QString formatTime(double seconds) {
    return PlayVideoFileModel::formatTime(seconds);
  }
  // The open panel while it is shown (tests); null otherwise.
  QFileDialog* openPanel() const { return openPanel_; }

 signals:
  void modelChanged();
  void deviceManagerChanged();
  void currentDeviceChanged();
  void selectedFileNameChanged();
  void fileThumbnailChanged();

 private:
  void makeThumbnail(const QUrl& url);

  QPointer<PlayVideoFileModel> model_;
  QPointer<DeviceManagerModel> deviceManager_;
  QMetaObject::Connection deviceConnection_;
  QString selectedFileName_;
  QString fileThumbnail_;
  QPointer<QFileDialog> openPanel_;
  std::shared_ptr<std::atomic<uint64_t>> thumbnailGeneration_ =
      std::make_shared<std::atomic<uint64_t>>(0);
};

}  // namespace kst::app
