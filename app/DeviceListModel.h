// One of the device-list model's two lists as a Qt list model: a row per TV
// with what the picker shows of it. GUI thread only; the device-list model
// replaces the rows whenever a list or the current TV changes.
#pragma once

#include <QAbstractListModel>
#include <QString>
#include <memory>
#include <vector>

#include "KSTNModel/KSTNRendererDevice.h"

namespace kst::app {

class DeviceListModel : public QAbstractListModel {
  Q_OBJECT
  Q_PROPERTY(int count READ count NOTIFY countChanged)

 public:
  enum Role {
    UuidRole = Qt::UserRole + 1,
    DisplayNameRole,
    IconNameRole,
    AliasRole,
    IsCurrentRole,
  };
  struct Row {
    std::shared_ptr<KSTNRendererDevice> device;
    QString uuid, displayName, iconName, alias;
    bool isCurrent = false;
  };

  using QAbstractListModel::QAbstractListModel;

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  int count() const { return static_cast<int>(rows_.size()); }
  const std::vector<Row>& rows() const { return rows_; }
  // Null for an index out of range.
  std::shared_ptr<KSTNRendererDevice> deviceAt(int index) const;
  void setRows(std::vector<Row> rows);

 signals:
  void countChanged();

 private:
  std::vector<Row> rows_;
};

}  // namespace kst::app
