/*
 * Keeps the rows and tells the views no more than has changed. setRows compares the device
 * pointers in order: the same sequence is announced as changed data, any other as a full reset.
 * The count, the row lookups and the data roles all read the one vector that setRows replaces.
 */
#include "app/DeviceListModel.h"

namespace kst::app {

int DeviceListModel::rowCount(const QModelIndex& parent) const {
  // A list has rows only under the root; a valid parent is an item, which has no children.
  return parent.isValid() ? 0 : count();
}

QVariant DeviceListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= count()) return {};
  const Row& row = rows_[static_cast<size_t>(index.row())];
  switch (role) {
    case UuidRole:
      return row.uuid;
    case Qt::DisplayRole:
    case DisplayNameRole:
      return row.displayName;
    case IconNameRole:
      return row.iconName;
    case AliasRole:
      return row.alias;
    case IsCurrentRole:
      return row.isCurrent;
    default:
      return {};
  }
}

QHash<int, QByteArray> DeviceListModel::roleNames() const {
  return {{UuidRole, "uuid"},
          {DisplayNameRole, "displayName"},
          {IconNameRole, "iconName"},
          {AliasRole, "alias"},
          {IsCurrentRole, "isCurrent"}};
}

std::shared_ptr<KSTNRendererDevice> DeviceListModel::deviceAt(int index) const {
  if (index < 0 || index >= count()) return nullptr;
  return rows_[static_cast<size_t>(index)].device;
}

void DeviceListModel::setRows(std::vector<Row> rows) {
  const bool sameDevices =
      rows.size() == rows_.size() &&
      std::equal(rows.begin(), rows.end(), rows_.begin(),
                 [](const Row& a, const Row& b) { return a.device == b.device; });
  if (sameDevices) {
    // Names and checkmarks only: an open menu keeps its items.
    rows_ = std::move(rows);
    if (!rows_.empty()) emit dataChanged(index(0), index(count() - 1));
    return;
  }
  const int before = count();
  beginResetModel();
  rows_ = std::move(rows);
  endResetModel();
  // Swapping one TV for another resets the model but leaves the count, so this signal is not sent.
  if (count() != before) emit countChanged();
}

}  // namespace kst::app
