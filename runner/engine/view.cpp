// The view: a focusable drawing area standing where the GUI would be drawn.
// It is the plugin registry too, and journals what a test needs to see from
// inside the process: the entry-point arguments when the engine starts, the
// window around it once it is first drawn, and the keys it receives.
#include <string>

#include "internal.h"
#include "journal.h"

// The view holds its own reference on the project from fl_view_new until dispose; window_journaled
// starts FALSE in zeroed instance memory and limits the window event to one.
struct _FlView {
  GtkDrawingArea parent_instance;
  FlDartProject* project;
  gboolean window_journaled;
};

static void fl_view_plugin_registry_iface_init(FlPluginRegistryInterface* iface);

G_DEFINE_TYPE_WITH_CODE(FlView, fl_view, GTK_TYPE_DRAWING_AREA,
                        G_IMPLEMENT_INTERFACE(fl_plugin_registry_get_type(), fl_view_plugin_registry_iface_init))

static FlPluginRegistrar* fl_view_get_registrar_for_plugin(FlPluginRegistry*, const gchar* name) {
  // Each lookup makes a new registrar, so asking twice for one name gives two registrars and two
  // "registrar" events.
  return gui_engine::plugin_registrar_new(name);
}

static void fl_view_plugin_registry_iface_init(FlPluginRegistryInterface* iface) {
  iface->get_registrar_for_plugin = fl_view_get_registrar_for_plugin;
}

static guint argument_count(FlView* self) {
  // The vector is never null, so its length is always defined; the cast only fits g_strv_length's
  // parameter type.
  return g_strv_length(const_cast<gchar**>(gui_engine::dart_project_entrypoint_arguments(self->project)));
}

// The engine starts the GUI once the view has a window to draw into.
static void fl_view_realize(GtkWidget* widget) {
  // Chains up first so the widget is realized before the event is written; each argument is
  // hex-encoded so bytes that are not UTF-8 survive JSON, and "engine" names the shared object
  // holding fl_view_new.
  GTK_WIDGET_CLASS(fl_view_parent_class)->realize(widget);
  nlohmann::json arguments = nlohmann::json::array();
  for (const gchar* const* arg = gui_engine::dart_project_entrypoint_arguments(FL_VIEW(widget)->project); *arg; ++arg)
    arguments.push_back(gui_engine::journal::hex(*arg));
  gui_engine::journal::write({{"event", "entrypoint"},
                              {"arguments_hex", arguments},
                              {"engine", gui_engine::journal::symbol_at(reinterpret_cast<gconstpointer>(&fl_view_new)).library}});
}

// Maps a missing string to JSON null, so an unset title or key name stays distinct from an empty
// one.
static nlohmann::json nullable(const gchar* text) { return text ? nlohmann::json(text) : nlohmann::json(nullptr); }

static void journal_window(FlView* self) {
  GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(self));
  // Outside a window nothing is written, and because the flag is already set, later draws do not
  // retry.
  if (!GTK_IS_WINDOW(toplevel)) return;
  GtkWindow* window = GTK_WINDOW(toplevel);
  nlohmann::json titlebar = nullptr;
  GtkWidget* bar = gtk_window_get_titlebar(window);
  // A header bar is described in full, any other titlebar only by its type name, and no titlebar
  // gives null; on the header-bar path the window's own title is unset and journals as null.
  if (GTK_IS_HEADER_BAR(bar)) {
    titlebar = {{"kind", "header-bar"},
                {"title", nullable(gtk_header_bar_get_title(GTK_HEADER_BAR(bar)))},
                {"close_button", static_cast<bool>(gtk_header_bar_get_show_close_button(GTK_HEADER_BAR(bar)))},
                {"visible", static_cast<bool>(gtk_widget_get_visible(bar))}};
  } else if (bar != nullptr) {
    titlebar = {{"kind", G_OBJECT_TYPE_NAME(bar)}};
  }
  gint width = 0, height = 0;
  // This is the size the runner requested, not the size allocated.
  gtk_window_get_default_size(window, &width, &height);
  gui_engine::journal::write({{"event", "window"},
                              {"title", nullable(gtk_window_get_title(window))},
                              {"titlebar", titlebar},
                              {"default_size", {width, height}},
                              {"view_is_focus", static_cast<bool>(gtk_widget_is_focus(GTK_WIDGET(self)))},
                              {"display", G_OBJECT_TYPE_NAME(gtk_widget_get_display(toplevel))}});
}

static gboolean fl_view_draw(GtkWidget* widget, cairo_t* cr) {
  FlView* self = FL_VIEW(widget);
  // Drawn for the first time: the runner has finished setting the window up.
  if (!self->window_journaled) {
    // Set before journaling, so only the first draw writes the event.
    self->window_journaled = TRUE;
    journal_window(self);
  }

  int width = gtk_widget_get_allocated_width(widget);
  int height = gtk_widget_get_allocated_height(widget);
  cairo_set_source_rgb(cr, 0.12, 0.16, 0.22);
  cairo_paint(cr);

  // With two arguments the second line reads "2 entry-point argument(s)".
  std::string caption = "GUI engine stand-in\n" + std::to_string(argument_count(self)) + " entry-point argument(s)";
  PangoLayout* layout = gtk_widget_create_pango_layout(widget, caption.c_str());
  pango_layout_set_alignment(layout, PANGO_ALIGN_CENTER);
  int text_width = 0, text_height = 0;
  pango_layout_get_pixel_size(layout, &text_width, &text_height);
  cairo_set_source_rgb(cr, 0.85, 0.88, 0.92);
  // Centres the text: a 200x40 layout in a 1280x720 area starts at (540, 340).
  cairo_move_to(cr, (width - text_width) / 2.0, (height - text_height) / 2.0);
  pango_cairo_show_layout(cr, layout);
  g_object_unref(layout);
  return TRUE;
}

static gboolean fl_view_key_press_event(GtkWidget*, GdkEventKey* event) {
  // Every key press is journaled by keyval name, or null if the keyval has none; returning TRUE
  // marks it handled, so it does not propagate further.
  gui_engine::journal::write({{"event", "key"}, {"key", nullable(gdk_keyval_name(event->keyval))}});
  return TRUE;
}

static void fl_view_dispose(GObject* object) {
  // g_clear_object nulls the field, so a repeated dispose does nothing.
  g_clear_object(&FL_VIEW(object)->project);
  G_OBJECT_CLASS(fl_view_parent_class)->dispose(object);
}

static void fl_view_class_init(FlViewClass* klass) {
  G_OBJECT_CLASS(klass)->dispose = fl_view_dispose;
  GtkWidgetClass* widget_class = GTK_WIDGET_CLASS(klass);
  widget_class->realize = fl_view_realize;
  widget_class->draw = fl_view_draw;
  widget_class->key_press_event = fl_view_key_press_event;
}

static void fl_view_init(FlView* self) {
  // Focusable and subscribed to key presses, so grab_focus can land here and keys reach the
  // handler.
  gtk_widget_set_can_focus(GTK_WIDGET(self), TRUE);
  gtk_widget_add_events(GTK_WIDGET(self), GDK_KEY_PRESS_MASK);
}

FlView* fl_view_new(FlDartProject* project) {
  g_return_val_if_fail(FL_IS_DART_PROJECT(project), nullptr);
  auto* view = FL_VIEW(g_object_new(fl_view_get_type(), nullptr));
  view->project = FL_DART_PROJECT(g_object_ref(project));
  return view;
}
