/*
 * Takes a movie file from a drop or the open panel and hands it to the play-file model. Both roads
 * end in chooseFile(), which publishes the name, clears old messages, starts the thumbnail and
 * then plays. The thumbnail is grabbed on a worker, returns through the main queue and is stored
 * as a data URL, unless the generation counter has moved on by then. The model and the device
 * manager are held by QPointer and can be null, so they are tested before use.
 */
#include "app/PlayVideoFile.h"

#include <QBuffer>
#include <QFileDialog>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QGridLayout>
#include <QImage>
#include <QLabel>
#include <QWindow>

#include "app/AppLog.h"
#include "engine/DMRManager.h"
#include "engine/MediaConverter.h"
#include "platform/MainQueue.h"

namespace kst::app {
namespace {

// QPointers, so a default model that was destroyed reads as null and the next screen falls back to
// the shared one.
QPointer<PlayVideoFileModel> defaultModel;
QPointer<DeviceManagerModel> defaultDeviceManager;

QString dataURL(const QImage& image) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  if (!image.save(&buffer, "PNG")) return {};
  return QStringLiteral("data:image/png;base64,") + QString::fromLatin1(bytes.toBase64());
}

}  // namespace

void PlayVideoFile::setDefaultModels(PlayVideoFileModel* model, DeviceManagerModel* deviceManager) {
  defaultModel = model;
  defaultDeviceManager = deviceManager;
}

PlayVideoFile::PlayVideoFile(QObject* parent) : QObject(parent) {
  model_ = defaultModel ? defaultModel.data() : &PlayVideoFileModel::shared();
  // Goes through the setter because that also connects the manager's device signal.
  setDeviceManagerObject(defaultDeviceManager ? defaultDeviceManager.data()
                                              : &DeviceManagerModel::shared());
}

PlayVideoFile::~PlayVideoFile() {
  ++*thumbnailGeneration_;  // a late thumbnail finds nobody
  // The dialog has no parent widget, so nothing else deletes it if the screen goes while it is
  // open.
  if (openPanel_) openPanel_->deleteLater();
}

PlayVideoFileModel* PlayVideoFile::model() const { return model_; }

void PlayVideoFile::setModelObject(QObject* model) {
  // An object of another type casts to null and so clears the model; chooseFile() then still shows
  // the name and thumbnail but plays nothing.
  auto* typed = qobject_cast<PlayVideoFileModel*>(model);
  if (typed == model_) return;
  model_ = typed;
  emit modelChanged();
}

DeviceManagerModel* PlayVideoFile::deviceManager() const { return deviceManager_; }

void PlayVideoFile::setDeviceManagerObject(QObject* manager) {
  auto* typed = qobject_cast<DeviceManagerModel*>(manager);
  if (typed == deviceManager_) return;
  // The old manager must be let go first, or its device changes would still be announced here. On
  // the first call the connection is empty and this does nothing.
  disconnect(deviceConnection_);
  deviceManager_ = typed;
  if (deviceManager_)
    deviceConnection_ = connect(deviceManager_, &DeviceManagerModel::currentDeviceChanged, this,
                                &PlayVideoFile::currentDeviceChanged);
  emit deviceManagerChanged();
  // The TV is read through the manager, so a new manager can change hasCurrentDevice and
  // deviceAlias without any signal of its own.
  emit currentDeviceChanged();
}

bool PlayVideoFile::hasCurrentDevice() const {
  return deviceManager_ && deviceManager_->currentDevice();
}

QString PlayVideoFile::deviceAlias() const {
  // Empty both without a TV and for a TV without an alias; hasCurrentDevice() tells the two apart.
  if (!deviceManager_ || !deviceManager_->currentDevice()) return {};
  return QString::fromStdString(deviceManager_->currentDevice()->alias().value_or(""));
}

bool PlayVideoFile::handleDrop(const QVariantList& urls) {
  if (!hasCurrentDevice() || urls.isEmpty()) return false;
  // Only the first item counts: a web address followed by a local file is refused, and of two
  // local files the second is ignored.
  const QUrl url = urls.front().toUrl();
  // Only a file on this computer: a dropped web address is not ours to fetch.
  if (!url.isLocalFile()) {
    appLog(QStringLiteral("Refuse a dropped item that is not a local file"));
    return false;
  }
  // The drop answers at once; the steps follow on the GUI thread's next turn.
  QPointer<PlayVideoFile> self(this);
  QMetaObject::invokeMethod(
      this,
      [self, url] {
        if (self) self->chooseFile(url);
      },
      Qt::QueuedConnection);
  return true;
}

void PlayVideoFile::showOpenPanel(QWindow* panel) {
  if (!hasCurrentDevice()) return;
  if (openPanel_) {
    openPanel_->raise();
    openPanel_->activateWindow();
    return;
  }
  // Qt's own dialog: a desktop portal's would not stand above the floating panel.
  auto* dialog = new QFileDialog(nullptr, tr("Open a movie file"));
  dialog->setObjectName(QStringLiteral("openPanel"));
  // Deleting on close also resets openPanel_ to null, so the next call builds a new dialog instead
  // of raising a closed one.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setOption(QFileDialog::DontUseNativeDialog);
  dialog->setFileMode(QFileDialog::ExistingFile);
  dialog->setAcceptMode(QFileDialog::AcceptOpen);
  dialog->setNameFilters({tr("Movies (*.mp4 *.m4v *.mov *.mkv *.avi *.webm *.wmv *.flv *.mpg "
                             "*.mpeg *.m2v *.ts *.tp *.vob *.3gp *.divx *.rmvb)"),
                          tr("All files (*)")});
  dialog->setLabelText(QFileDialog::Accept, tr("Open"));
  dialog->setWindowFlag(Qt::WindowStaysOnTopHint);
  // The message as a row of its own above the file list.
  if (auto* grid = qobject_cast<QGridLayout*>(dialog->layout())) {
    auto* message = new QLabel(tr("Please select a movie file to show on TV."), dialog);
    message->setObjectName(QStringLiteral("openPanelMessage"));
    message->setTextFormat(Qt::PlainText);
    grid->addWidget(message, grid->rowCount(), 0, 1, grid->columnCount());
  }
  dialog->winId();  // makes the window handle, so it can be made transient
  if (panel && dialog->windowHandle()) dialog->windowHandle()->setTransientParent(panel);
  QPointer<PlayVideoFile> self(this);
  connect(dialog, &QFileDialog::filesSelected, this, [self](const QStringList& files) {
    if (self && !files.isEmpty()) self->chooseFile(QUrl::fromLocalFile(files.front()));
  });
  openPanel_ = dialog;
  // Returns at once; the choice arrives later through filesSelected, and a cancelled dialog
  // changes nothing.
  dialog->open();
}

void PlayVideoFile::chooseFile(const QUrl& url) {
  selectedFileName_ = url.fileName();
  emit selectedFileNameChanged();
  if (model_) {
    // Cleared before playFile(), so that a message set while starting the new file is not wiped.
    model_->setErrorMessage({});
    model_->setInformationMessage({});
  }
  makeThumbnail(url);
  if (model_) model_->playFile(url);
}

void PlayVideoFile::makeThumbnail(const QUrl& url) {
  // Each call takes the next number. If file A gets 1 and file B gets 2 before A's picture is
  // ready, A's result finds 2 in the counter and is dropped.
  const uint64_t generation = ++*thumbnailGeneration_;
  const QString path = url.toLocalFile();
  std::weak_ptr<std::atomic<uint64_t>> counter = thumbnailGeneration_;
  QPointer<PlayVideoFile> self(this);
  WorkerPool::post([self, counter, generation, path] {
    // Asks for twice the shown size, 240 by 160 for 120 by 80, which leaves detail for
    // high-density screens.
    auto thumb = MediaConverter::thumbnailOfFile(path.toStdString(), kThumbnailWidth * 2,
                                                 kThumbnailHeight * 2);
    QImage image;
    // QImage only wraps the buffer, which dies with thumb, so copy() gives the picture its own
    // pixels. The row length is passed because the rows are unpadded: a width of 101 takes 303
    // bytes, where QImage would otherwise assume 304.
    if (!thumb.rgb.empty())
      image = QImage(thumb.rgb.data(), thumb.width, thumb.height, thumb.width * 3,
                     QImage::Format_RGB888)
                  .copy();
    MainQueue::post([self, counter, generation, path, image] {
      auto live = counter.lock();
      if (!self || !live || live->load() != generation) return;  // another file came
      QImage picture = image;
      // No frame could be grabbed, so the file type's icon stands in. It is made here and not on
      // the worker because pixmaps belong to the GUI thread.
      if (picture.isNull())
        picture = QFileIconProvider()
                      .icon(QFileInfo(path))
                      .pixmap(kThumbnailHeight, kThumbnailHeight)
                      .toImage();
      if (picture.isNull()) return;  // a shown thumbnail stays
      self->fileThumbnail_ = dataURL(picture);
      emit self->fileThumbnailChanged();
    });
  });
}

}  // namespace kst::app
