// Input for the real window as the platform delivers it, and where on its
// widgets that input lands: for the window tests and the window benchmarks.
#pragma once

#include <QApplication>
#include <QContextMenuEvent>
#include <QListWidget>
#include <QMouseEvent>
#include <QPoint>
#include <QStyle>
#include <QStyleOptionViewItem>
#include <QTableWidget>
#include <QWheelEvent>

namespace tracemill::testing {

inline void send_mouse(QWidget* widget, QEvent::Type type, QPointF at, Qt::MouseButton button,
                       Qt::MouseButtons held, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
  QMouseEvent event(type, at, widget->mapToGlobal(at), button, held, modifiers);
  QApplication::sendEvent(widget, &event);
}

inline void send_click(QWidget* widget, QPointF at, Qt::MouseButton button) {
  send_mouse(widget, QEvent::MouseButtonPress, at, button, button);
  send_mouse(widget, QEvent::MouseButtonRelease, at, button, Qt::NoButton);
}

// One wheel step: up (away from the user) for a positive delta.
inline void send_wheel(QWidget* widget, QPointF at, int delta) {
  QWheelEvent event(at, widget->mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier,
                    Qt::NoScrollPhase, false);
  QApplication::sendEvent(widget, &event);
}

// A right-click's menu request, as the platform sends it after the click.
inline void send_context_menu(QWidget* widget, QPoint at) {
  QContextMenuEvent event(QContextMenuEvent::Mouse, at, widget->mapToGlobal(at));
  QApplication::sendEvent(widget, &event);
}

// The centre of a map-shaped table's cell (data coordinates) in its viewport.
inline QPoint table_cell_center(QTableWidget* table, int data_row, int col) {
  return table->visualRect(table->model()->index(table->rowCount() - 1 - data_row, col)).center();
}

// The item of a map-shaped table's cell (data coordinates), scrolled into view; nullptr without one.
inline QTableWidgetItem* shown_cell(QTableWidget* table, int data_row, int col) {
  QTableWidgetItem* item = table->item(table->rowCount() - 1 - data_row, col);
  if (item != nullptr) table->scrollToItem(item);
  return item;
}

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
