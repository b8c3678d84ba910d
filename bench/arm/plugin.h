/* What the two TCG plugins of bench/arm share: the few calls of QEMU 7.2's
 * plugin API (version 1) they use, declared here since Debian ships no
 * qemu-plugin.h; their out=PATH and every=MS arguments; and the writer that
 * publishes a plugin's figures every period and at a normal exit (qemu 7.2
 * calls no plugin at exit when the guest is killed by a signal, so the
 * harness reads the file while the program runs).
 *
 * A plugin defines write_figures(f), which writes its figures to f, and
 * on_translate(), then calls install_plugin() from qemu_plugin_install(). */
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#define EXPORT __attribute__((visibility("default")))

typedef uint64_t qemu_plugin_id_t;
typedef struct qemu_info_t qemu_info_t;
struct qemu_plugin_tb;
struct qemu_plugin_insn;
enum qemu_plugin_op { QEMU_PLUGIN_INLINE_ADD_U64 };
typedef void (*qemu_plugin_vcpu_tb_trans_cb_t)(qemu_plugin_id_t, struct qemu_plugin_tb *);
typedef void (*qemu_plugin_udata_cb_t)(qemu_plugin_id_t, void *);
void qemu_plugin_register_vcpu_tb_trans_cb(qemu_plugin_id_t, qemu_plugin_vcpu_tb_trans_cb_t);
void qemu_plugin_register_vcpu_tb_exec_inline(struct qemu_plugin_tb *, enum qemu_plugin_op, void *, uint64_t);
size_t qemu_plugin_tb_n_insns(const struct qemu_plugin_tb *);
uint64_t qemu_plugin_tb_vaddr(const struct qemu_plugin_tb *);
struct qemu_plugin_insn *qemu_plugin_tb_get_insn(const struct qemu_plugin_tb *, size_t);
const char *qemu_plugin_insn_symbol(const struct qemu_plugin_insn *);
void qemu_plugin_register_atexit_cb(qemu_plugin_id_t, qemu_plugin_udata_cb_t, void *);

EXPORT int qemu_plugin_version = 1;

static char out_path[4096];
static long period_ms;

static void write_figures(FILE *f);
static void on_translate(qemu_plugin_id_t id, struct qemu_plugin_tb *tb);

/* Through a temporary and a rename, so that a reader never sees half a table. */
static void publish(void)
{
    char tmp[4200];
    snprintf(tmp, sizeof tmp, "%s.tmp", out_path);
    FILE *f = fopen(tmp, "w");
    if (!f)
        return;
    write_figures(f);
    if (fclose(f) == 0)
        rename(tmp, out_path);
}

static void *publisher(void *arg)
{
    (void)arg;
    const struct timespec pause = {period_ms / 1000, (period_ms % 1000) * 1000000L};
    for (;;) {
        publish();
        nanosleep(&pause, NULL);
    }
    return NULL;
}

static void on_guest_exit(qemu_plugin_id_t id, void *arg)
{
    (void)id, (void)arg;
    publish();
}

/* Reads out=PATH (default `name`.txt) and every=MS (default `default_ms`),
 * registers on_translate and starts the publisher. */
static int install_plugin(qemu_plugin_id_t id, int argc, char **argv, const char *name, long default_ms)
{
    snprintf(out_path, sizeof out_path, "%s.txt", name);
    period_ms = default_ms;
    for (int i = 0; i < argc; i++) {
        if (strncmp(argv[i], "out=", 4) == 0) {
            snprintf(out_path, sizeof out_path, "%s", argv[i] + 4);
        } else if (strncmp(argv[i], "every=", 6) == 0) {
            long ms = atol(argv[i] + 6);
            period_ms = ms > 0 ? ms : default_ms;
        } else {
            fprintf(stderr, "%s: unknown argument %s\n", name, argv[i]);
            return -1;
        }
    }
    qemu_plugin_register_vcpu_tb_trans_cb(id, on_translate);
    qemu_plugin_register_atexit_cb(id, on_guest_exit, NULL);
    pthread_t t;
    if (pthread_create(&t, NULL, publisher, NULL) != 0)
        return -1;
    pthread_detach(t);
    return 0;
}
