// Controls drawn by GTK itself: button, edit box and list box. Their widgets live on
// the form's fixed container above the painted controls (forms_gtk.cpp places them).
#include "fmx/controls.h"
#include "fmx/forms.h"
#include "internal.h"

#include <gtk/gtk.h>

// Sinking takes over the widget's floating reference, so the control holds its own reference and
// the widget outlives being taken off the fixed container; the destructor's unref balances it.
TNativeControl::TNativeControl(TComponent* AOwner, GtkWidget* widget) : TControl(AOwner), widget_(widget) {
  g_object_ref_sink(widget_);
}

TNativeControl::~TNativeControl() {
  // Destroying first detaches the widget from its parent container, then the unref drops the
  // control's reference.
  gtk_widget_destroy(widget_);
  g_object_unref(widget_);
}

void TNativeControl::SetFocus() {
  GtkWidget* target = widget_;
  // The list box's widget is a scrolled window; GTK puts a viewport around a child that cannot
  // scroll itself, so both layers are stepped through to focus the list itself.
  if (GTK_IS_SCROLLED_WINDOW(widget_)) target = gtk_bin_get_child(GTK_BIN(widget_));
  if (GTK_IS_VIEWPORT(target)) target = gtk_bin_get_child(GTK_BIN(target));
  gtk_widget_grab_focus(target);
}

bool TNativeControl::IsFocused() const {
  GtkWidget* top = gtk_widget_get_toplevel(widget_);
  if (!GTK_IS_WINDOW(top)) return false;
  GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(top));
  // Focus on the widget or on anything inside it (the list within the scrolled window) counts; a
  // widget not yet in a window has no window as its toplevel and is never focused.
  return focus && (focus == widget_ || gtk_widget_is_ancestor(focus, widget_));
}

void TNativeControl::SetEnabled(bool e) {
  TControl::SetEnabled(e);
  // Keeps the control's own state and the widget's sensitivity in step.
  gtk_widget_set_sensitive(widget_, e);
}

// ---- button -------------------------------------------------------------------------

namespace {
void ButtonClicked(GtkButton*, gpointer self) {
  auto* button = static_cast<TButton*>(self);
  // The handler runs through Dispatch so an exception it raises reaches the application's display
  // and the forms repaint.
  fmx::Dispatch([button] { button->Click(); });
}

void EditChanged(GtkEditable*, gpointer self) {
  auto* edit = static_cast<TEdit*>(self);
  // GTK emits "changed" for SetText too, so OnChange also runs on programmatic changes.
  if (edit->OnChange) fmx::Dispatch([edit] { edit->OnChange(edit); });
}

GtkWidget* NewButton() {
  // GTK must be started before any widget is made; this raises Exception when there is no display.
  fmx::EnsureToolkit();
  return gtk_button_new_with_label("");
}

GtkWidget* NewEntry() {
  fmx::EnsureToolkit();
  GtkWidget* entry = gtk_entry_new();
  gtk_entry_set_width_chars(GTK_ENTRY(entry), 1);  // the control's width rules, not the text's
  return entry;
}

// The scrolled window is the control's widget and the inner list comes back through the
// out-parameter, since the base constructor needs the widget before the list box's body runs; no
// horizontal scrolling, so the list's width follows the control.
GtkWidget* NewScrolledList(GtkWidget** list) {
  fmx::EnsureToolkit();
  GtkWidget* scrolled = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scrolled), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
  *list = gtk_list_box_new();
  gtk_list_box_set_selection_mode(GTK_LIST_BOX(*list), GTK_SELECTION_SINGLE);
  gtk_container_add(GTK_CONTAINER(scrolled), *list);
  gtk_widget_show(*list);
  return scrolled;
}
}  // namespace

TButton::TButton(TComponent* AOwner) : TNativeControl(AOwner, NewButton()) {
  SetBoundsInternal(0, 0, 80, 22);
  g_signal_connect(widget_, "clicked", G_CALLBACK(ButtonClicked), this);
}

std::string TButton::Text() const { return gtk_button_get_label(GTK_BUTTON(widget_)); }

void TButton::SetText(const std::string& text) { gtk_button_set_label(GTK_BUTTON(widget_), text.c_str()); }

void TButton::Click() {
  // The form's modal result is set before the click handlers run, so they can see it.
  if (ModalResult != mrNone)
    if (TForm* form = ParentForm()) form->SetModalResult(ModalResult);
  TControl::Click();
}

// ---- edit box -----------------------------------------------------------------------

TEdit::TEdit(TComponent* AOwner) : TNativeControl(AOwner, NewEntry()) {
  SetBoundsInternal(0, 0, 100, 22);
  g_signal_connect(widget_, "changed", G_CALLBACK(EditChanged), this);
}

std::string TEdit::Text() const { return gtk_entry_get_text(GTK_ENTRY(widget_)); }

void TEdit::SetText(const std::string& text) { gtk_entry_set_text(GTK_ENTRY(widget_), text.c_str()); }

void TEdit::SetMaxLength(int n) {
  // A negative length becomes 0, which GTK treats as no limit: SetMaxLength(-5) leaves the entry
  // unlimited.
  maxLength_ = n < 0 ? 0 : n;
  gtk_entry_set_max_length(GTK_ENTRY(widget_), maxLength_);
}

// ---- list box -----------------------------------------------------------------------

TListBox::TListBox(TComponent* AOwner) : TNativeControl(AOwner, NewScrolledList(&list_)) {
  SetBoundsInternal(0, 0, 200, 200);
}

int TListBox::ItemIndex() const {
  GtkListBoxRow* row = gtk_list_box_get_selected_row(GTK_LIST_BOX(list_));
  return row ? gtk_list_box_row_get_index(row) : -1;
}

void TListBox::SetItemIndex(int index) {
  // An index with no row, such as 5 in a three-row list, clears the selection just as -1 does.
  GtkListBoxRow* row = index >= 0 ? gtk_list_box_get_row_at_index(GTK_LIST_BOX(list_), index) : nullptr;
  if (row) gtk_list_box_select_row(GTK_LIST_BOX(list_), row);
  else gtk_list_box_unselect_all(GTK_LIST_BOX(list_));
}

int TListBoxItems::Add(const std::string& text) {
  // items_ mirrors the rows one to one; the third Add returns 2.
  items_.push_back(text);
  GtkWidget* label = gtk_label_new(text.c_str());
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  gtk_widget_show(label);
  gtk_list_box_insert(GTK_LIST_BOX(owner_->list_), label, -1);
  return int(items_.size()) - 1;
}

void TListBoxItems::Delete(int index) {
  // The range is checked before anything changes, so a bad index leaves the strings and rows
  // untouched.
  if (index < 0 || size_t(index) >= items_.size()) throw Exception("List index out of bounds");
  items_.erase(items_.begin() + index);
  if (GtkListBoxRow* row = gtk_list_box_get_row_at_index(GTK_LIST_BOX(owner_->list_), index))
    gtk_widget_destroy(GTK_WIDGET(row));
}

// Deleting from the end keeps each remaining index valid.
void TListBoxItems::Clear() {
  while (!items_.empty()) Delete(int(items_.size()) - 1);
}

int TListBoxItems::IndexOf(const std::string& text) const {
  // The first exact match wins.
  for (size_t i = 0; i < items_.size(); ++i)
    if (items_[i] == text) return int(i);
  return -1;
}
