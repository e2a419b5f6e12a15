// Where a click lands on the parts of an item view's rows.
#pragma once

#include <QListWidget>
#include <QPoint>
#include <QStyle>
#include <QStyleOptionViewItem>

namespace tracemill::testing {

// The middle of a row's check box, where a click toggles it, as the list's delegate places it.
inline QPoint check_box_center(QListWidget* list, QListWidgetItem* item) {
  QStyleOptionViewItem option;
  option.initFrom(list->viewport());
  option.rect = list->visualItemRect(item);
  option.features = QStyleOptionViewItem::HasCheckIndicator | QStyleOptionViewItem::HasDisplay;
  option.checkState = item->checkState();
  option.text = item->text();
  return list->style()->subElementRect(QStyle::SE_ItemViewItemCheckIndicator, &option, list).center();
}

}  // namespace tracemill::testing
