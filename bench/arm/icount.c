/* Counts the guest instructions a program runs under qemu-user (a TCG plugin
 * for the plugin API of QEMU 7.2, version 1, as Debian 12's qemu-user has).
 * Every translated block adds its instruction count inline when it runs.
 * The running total goes to out=PATH every every=MS milliseconds (default
 * 50) and at a normal exit: the harness reads it before and after the work it
 * counts, while the program runs (qemu 7.2 calls no plugin at exit when the
 * guest is killed by a signal). The add is not atomic; zof does its work on
 * one thread.
 *
 * Debian ships no qemu-plugin.h, so the few calls used are declared here.
 *   gcc -shared -fPIC -O2 -fvisibility=hidden -o icount.so icount.c -lpthread
 *   qemu-arm -cpu max -plugin ./icount.so,out=/tmp/count ./program */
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
enum qemu_plugin_op { QEMU_PLUGIN_INLINE_ADD_U64 };
typedef void (*qemu_plugin_vcpu_tb_trans_cb_t)(qemu_plugin_id_t, struct qemu_plugin_tb *);
typedef void (*qemu_plugin_udata_cb_t)(qemu_plugin_id_t, void *);
void qemu_plugin_register_vcpu_tb_trans_cb(qemu_plugin_id_t, qemu_plugin_vcpu_tb_trans_cb_t);
void qemu_plugin_register_vcpu_tb_exec_inline(struct qemu_plugin_tb *, enum qemu_plugin_op, void *, uint64_t);
size_t qemu_plugin_tb_n_insns(const struct qemu_plugin_tb *);
void qemu_plugin_register_atexit_cb(qemu_plugin_id_t, qemu_plugin_udata_cb_t, void *);

EXPORT int qemu_plugin_version = 1;

static volatile uint64_t executed;
static char out_path[4096] = "icount.txt";
static long period_ms = 50;

/* Through a temporary and a rename, so that a reader never sees half a number. */
static void publish(void)
{
    char tmp[4200];
    snprintf(tmp, sizeof tmp, "%s.tmp", out_path);
    FILE *f = fopen(tmp, "w");
    if (!f)
        return;
    fprintf(f, "%llu\n", (unsigned long long)executed);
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

static void on_translate(qemu_plugin_id_t id, struct qemu_plugin_tb *tb)
{
    (void)id;
    qemu_plugin_register_vcpu_tb_exec_inline(tb, QEMU_PLUGIN_INLINE_ADD_U64, (void *)&executed,
                                             qemu_plugin_tb_n_insns(tb));
}

static void on_guest_exit(qemu_plugin_id_t id, void *arg)
{
    (void)id, (void)arg;
    publish();
}

EXPORT int qemu_plugin_install(qemu_plugin_id_t id, const qemu_info_t *info, int argc, char **argv)
{
    (void)info;
    for (int i = 0; i < argc; i++) {
        if (strncmp(argv[i], "out=", 4) == 0) {
            snprintf(out_path, sizeof out_path, "%s", argv[i] + 4);
        } else if (strncmp(argv[i], "every=", 6) == 0) {
            long ms = atol(argv[i] + 6);
            period_ms = ms > 0 ? ms : 50;
        } else {
            fprintf(stderr, "icount: unknown argument %s\n", argv[i]);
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
