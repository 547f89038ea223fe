// factory_client TREE URI MIME OUT: GNOME's thumbnail factory, as a file
// manager uses it, asked for the thumbnail of URI, of type MIME, with the
// build installed into TREE under /usr/local put in place of /usr/local for
// this process alone (a mount namespace of its own), so that the
// thumbnailer is found as an installed one is, through XDG_DATA_DIRS, and
// so that the factory's sandbox, which holds /usr alone, holds it too.
// Built for the tests alone, never installed.
//
// Prints "launched: LINE" for each program the factory says it launches,
// then "error: MESSAGE" where it gives no thumbnail. Exit status: 0 with the
// thumbnail saved as OUT, 3 where the factory gave none, 4 where this
// process could not set itself up.
#define GNOME_DESKTOP_USE_UNSTABLE_API
#include <fcntl.h>
#include <libgnome-desktop/gnome-desktop-thumbnail.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

static bool write_file(const char *path, const std::string &text) {
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size());
  return close(fd) == 0 && ok;
}

// A mount namespace of this process's own, entered as root or, without
// root, inside a user namespace that maps this user to root.
static bool own_mounts(std::string *why) {
  const uid_t uid = getuid();
  const gid_t gid = getgid();
  const int flags = uid == 0 ? CLONE_NEWNS : CLONE_NEWNS | CLONE_NEWUSER;
  if (unshare(flags) != 0) return *why = std::string("unshare: ") + std::strerror(errno), false;
  if (uid != 0 && !(write_file("/proc/self/setgroups", "deny") &&
                    write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
                    write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")))
    return *why = std::string("the user namespace's maps: ") + std::strerror(errno), false;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return *why = std::string("making the mounts private: ") + std::strerror(errno), false;
  return true;
}

static bool put_in_place(const std::string &tree, std::string *why) {
  const std::string local = tree + "/usr/local";
  if (!own_mounts(why)) return false;
  if (mount(local.c_str(), "/usr/local", nullptr, MS_BIND | MS_REC, nullptr) != 0)
    return *why = "binding " + local + " to /usr/local: " + std::strerror(errno), false;
  return true;
}

extern "C" {
static void on_message(const gchar *, GLogLevelFlags, const gchar *message, gpointer);
}

static void on_message(const gchar *, GLogLevelFlags, const gchar *message, gpointer) {
  static const char kLaunch[] = "About to launch script: ";
  if (std::strncmp(message, kLaunch, sizeof kLaunch - 1) == 0)
    std::printf("launched: %s\n", message + sizeof kLaunch - 1);
}

int main(int argc, char **argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: factory_client TREE URI MIME OUT\n");
    return 4;
  }
  std::string why;
  if (!put_in_place(argv[1], &why)) {
    std::printf("cannot set up: %s\n", why.c_str());
    return 4;
  }
  g_setenv("XDG_DATA_DIRS", "/usr/local/share:/usr/share", TRUE);
  g_setenv("G_MESSAGES_DEBUG", "GnomeDesktop", TRUE);
  g_log_set_handler("GnomeDesktop", G_LOG_LEVEL_DEBUG, on_message, nullptr);

  GnomeDesktopThumbnailFactory *factory =
      gnome_desktop_thumbnail_factory_new(GNOME_DESKTOP_THUMBNAIL_SIZE_NORMAL);
  GError *error = nullptr;
  GdkPixbuf *thumbnail = gnome_desktop_thumbnail_factory_generate_thumbnail(
      factory, argv[2], argv[3], nullptr, &error);
  int status = 0;
  if (!thumbnail) {
    std::printf("error: %s\n", error ? error->message : "none given");
    status = 3;
  } else if (!gdk_pixbuf_save(thumbnail, argv[4], "png", &error, nullptr)) {
    std::printf("cannot save the thumbnail: %s\n", error->message);
    status = 4;
  }
  std::fflush(stdout);
  if (error) g_error_free(error);
  if (thumbnail) g_object_unref(thumbnail);
  g_object_unref(factory);
  return status;
}
