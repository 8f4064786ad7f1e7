/*
 * Builds the GTK application that hosts the engine view. local_command_line keeps every argument
 * after the program name, registers the application and activates it itself. activate then builds
 * the window with either a header bar or a plain title, creates a project carrying those
 * arguments, puts the view in the window, registers the plugins with the view and gives the view
 * focus. The arguments stay on the instance until dispose frees them.
 */
#include "my_application.h"

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include "generated_plugin_registrant.h"
#include "gui_engine/engine.h"

namespace {

// Serves as both the program name and the application id, so the two always agree.
constexpr char kApplicationId[] = KORVANE_APPLICATION_ID;
constexpr char kTitle[] = "Korvane";
constexpr int kDefaultWidth = 1280;
constexpr int kDefaultHeight = 720;

// GNOME Shell draws no title bar of its own that fits, so the window brings a
// header bar there and wherever X11 is not the backend; other X11 window
// managers decorate the window themselves.
gboolean wants_header_bar(GtkWindow* window) {
#ifdef GDK_WINDOWING_X11
  GdkScreen* screen = gtk_window_get_screen(window);
  // On X11 only GNOME Shell gets a header bar, and a null window-manager name compares unequal; a
  // screen that is not X11, such as broadway, falls through to TRUE.
  if (GDK_IS_X11_SCREEN(screen)) {
    const gchar* wm_name = gdk_x11_screen_get_window_manager_name(screen);
    if (g_strcmp0(wm_name, "GNOME Shell") != 0) return FALSE;
  }
#else
  (void)window;
#endif
  return TRUE;
}

}  // namespace

struct _MyApplication {
  GtkApplication parent_instance;
  // The command line without the program name, for the GUI's entry point.
  gchar** entrypoint_arguments;
};

G_DEFINE_TYPE(MyApplication, my_application, GTK_TYPE_APPLICATION)

static void my_application_activate(GApplication* application) {
  MyApplication* self = MY_APPLICATION(application);
  GtkWindow* window = GTK_WINDOW(gtk_application_window_new(GTK_APPLICATION(application)));

  if (wants_header_bar(window)) {
    GtkHeaderBar* header_bar = GTK_HEADER_BAR(gtk_header_bar_new());
    // Shown before it is installed; on this path the window's own title stays unset.
    gtk_widget_show(GTK_WIDGET(header_bar));
    gtk_header_bar_set_title(header_bar, kTitle);
    gtk_header_bar_set_show_close_button(header_bar, TRUE);
    gtk_window_set_titlebar(window, GTK_WIDGET(header_bar));
  } else {
    gtk_window_set_title(window, kTitle);
  }

  // Set before the window is shown, so it is first mapped at 1280x720.
  gtk_window_set_default_size(window, kDefaultWidth, kDefaultHeight);
  gtk_widget_show(GTK_WIDGET(window));

  // fl_view_new takes its own reference, so this one can be dropped when activate returns.
  g_autoptr(FlDartProject) project = fl_dart_project_new();
  fl_dart_project_set_dart_entrypoint_arguments(project, self->entrypoint_arguments);

  // The view comes back floating, and the container takes ownership of it.
  FlView* view = fl_view_new(project);
  gtk_widget_show(GTK_WIDGET(view));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

  // The view itself is the registry, through the interface it implements.
  fl_register_plugins(FL_PLUGIN_REGISTRY(view));

  // Focus goes to the view last, so key presses reach its handler.
  gtk_widget_grab_focus(GTK_WIDGET(view));
}

// Handles the whole command line here, so that GApplication's own option
// parsing never sees it: every argument goes to the GUI unchanged.
static gboolean my_application_local_command_line(GApplication* application, gchar*** arguments,
                                                  int* exit_status) {
  MyApplication* self = MY_APPLICATION(application);
  // Skips argv[0]; for "korvane --foo é" the copy is {"--foo", "é", null}, byte for byte.
  self->entrypoint_arguments = g_strdupv(*arguments + 1);

  g_autoptr(GError) error = nullptr;
  // On failure no window is built and the exit status is 1; returning TRUE tells GApplication the
  // command line has been handled.
  if (!g_application_register(application, nullptr, &error)) {
    g_warning("Failed to register: %s", error->message);
    *exit_status = 1;
    return TRUE;
  }

  // Called directly, because GApplication's own command-line handling is bypassed.
  g_application_activate(application);
  *exit_status = 0;
  return TRUE;
}

static void my_application_startup(GApplication* application) {
  G_APPLICATION_CLASS(my_application_parent_class)->startup(application);
}

static void my_application_shutdown(GApplication* application) {
  G_APPLICATION_CLASS(my_application_parent_class)->shutdown(application);
}

static void my_application_dispose(GObject* object) {
  MyApplication* self = MY_APPLICATION(object);
  // g_clear_pointer nulls the field after freeing it, so a repeated dispose does nothing.
  g_clear_pointer(&self->entrypoint_arguments, g_strfreev);
  G_OBJECT_CLASS(my_application_parent_class)->dispose(object);
}

static void my_application_class_init(MyApplicationClass* klass) {
  G_APPLICATION_CLASS(klass)->startup = my_application_startup;
  G_APPLICATION_CLASS(klass)->activate = my_application_activate;
  G_APPLICATION_CLASS(klass)->local_command_line = my_application_local_command_line;
  G_APPLICATION_CLASS(klass)->shutdown = my_application_shutdown;
  G_OBJECT_CLASS(klass)->dispose = my_application_dispose;
}

static void my_application_init(MyApplication*) {}

MyApplication* my_application_new(void) {
  g_set_prgname(kApplicationId);
  // NON_UNIQUE makes each run its own instance instead of handing its command line to one already
  // running.
  return MY_APPLICATION(g_object_new(my_application_get_type(), "application-id", kApplicationId, "flags",
                                     G_APPLICATION_NON_UNIQUE, nullptr));
}
