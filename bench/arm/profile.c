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
#include "plugin.h"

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

static void write_figures(FILE *f)
{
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

EXPORT int qemu_plugin_install(qemu_plugin_id_t id, const qemu_info_t *info, int argc, char **argv)
{
    (void)info;
    return install_plugin(id, argc, argv, "profile", 200);
}
