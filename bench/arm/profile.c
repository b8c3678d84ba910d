/* Guest instructions by function under qemu-user (a TCG plugin, API 1 of
 * QEMU 7.2): every translated block adds its instruction count to the
 * counter of the function its first instruction lies in, by the symbols qemu
 * read from the program's own ELF file; blocks in shared libraries, whose
 * symbols qemu does not read, count under the 1 MiB region of their address
 * ("lib@0x..."). The table (count, then name, one a line) goes to out=PATH
 * every every=MS milliseconds and at a normal exit, as icount.c's total does.
 * Translation runs on one thread at a time; the adds, as in icount.c, are
 * not atomic.
 *   gcc -shared -fPIC -O2 -fvisibility=hidden -o profile.so profile.c -lpthread */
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

/* An open-addressed table keyed by the symbol's name pointer (stable: qemu
 * keeps its symbol table) or, outside the program, by the region. */
#define SLOTS 65536
struct slot {
    const char *name;
    uint64_t region; /* + 1, so that 0 marks a free slot with no name */
    volatile uint64_t count;
};
static struct slot table[SLOTS];
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static char out_path[4096] = "profile.txt";
static long period_ms = 200;

static struct slot *slot_for(const char *name, uint64_t region)
{
    uint64_t h = (name ? (uint64_t)(uintptr_t)name : region) * 0x9e3779b97f4a7c15ULL;
    for (size_t i = 0; i < SLOTS; i++) {
        struct slot *s = &table[((h >> 40) + i) & (SLOTS - 1)];
        if (!s->name && !s->region) {
            s->name = name;
            s->region = name ? 0 : region;
            return s;
        }
        if (name ? s->name == name : (!s->name && s->region == region))
            return s;
    }
    return NULL;
}

static void publish(void)
{
    char tmp[4200];
    snprintf(tmp, sizeof tmp, "%s.tmp", out_path);
    FILE *f = fopen(tmp, "w");
    if (!f)
        return;
    pthread_mutex_lock(&lock);
    for (size_t i = 0; i < SLOTS; i++) {
        const struct slot *s = &table[i];
        if (!s->count)
            continue;
        if (s->name)
            fprintf(f, "%llu %s\n", (unsigned long long)s->count, s->name);
        else
            fprintf(f, "%llu lib@0x%llx\n", (unsigned long long)s->count,
                    (unsigned long long)((s->region - 1) << 20));
    }
    pthread_mutex_unlock(&lock);
    if (fclose(f) == 0)
        rename(tmp, out_path);
}

static void *publisher(void *arg)
{
    (void)arg;
    const struct timespec pause = {period_ms / 1000, (period_ms % 1000) * 1000000L};
    for (;;) {
        nanosleep(&pause, NULL);
        publish();
    }
    return NULL;
}

static void on_translate(qemu_plugin_id_t id, struct qemu_plugin_tb *tb)
{
    (void)id;
    const char *name = qemu_plugin_insn_symbol(qemu_plugin_tb_get_insn(tb, 0));
    pthread_mutex_lock(&lock);
    struct slot *s = slot_for(name, (qemu_plugin_tb_vaddr(tb) >> 20) + 1);
    pthread_mutex_unlock(&lock);
    if (s)
        qemu_plugin_register_vcpu_tb_exec_inline(tb, QEMU_PLUGIN_INLINE_ADD_U64, (void *)&s->count,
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
            period_ms = ms > 0 ? ms : 200;
        } else {
            fprintf(stderr, "profile: unknown argument %s\n", argv[i]);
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
