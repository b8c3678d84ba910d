"""The main nginx.conf under which the tests run the shipped upstream file:
everything nginx writes (pid, logs, temporary files) in `tmp`, the site
taken from `include`. Run as root, the workers are nobody.

    proc = nginxconf.start(tmp, include)   # nginx in the foreground
    nginxconf.stop(proc)

NGINX is the nginx binary, or None where it is not installed."""
import os
import shutil
import signal
import subprocess

NGINX = shutil.which("nginx") or ("/usr/sbin/nginx" if os.access("/usr/sbin/nginx", os.X_OK) else None)


def main_conf(tmp, include):
    return f"""
daemon off;
worker_processes 1;
pid {tmp}/nginx.pid;
error_log {tmp}/error.log info;
{"user nobody nogroup;" if os.geteuid() == 0 else ""}
events {{ worker_connections 256; }}
http {{
    access_log {tmp}/access.log;
    client_body_temp_path {tmp}/body;
    proxy_temp_path {tmp}/proxy;
    fastcgi_temp_path {tmp}/fastcgi;
    uwsgi_temp_path {tmp}/uwsgi;
    scgi_temp_path {tmp}/scgi;
    include {include};
}}
"""


def start(tmp, include, stderr=subprocess.DEVNULL):
    """Writes `tmp`/nginx.conf around `include` and starts NGINX on it (not
    a daemon: the process returned is nginx's master)."""
    with open(os.path.join(tmp, "nginx.conf"), "w") as f:
        f.write(main_conf(tmp, include))
    return subprocess.Popen([NGINX, "-p", tmp, "-e", f"{tmp}/error.log", "-c", f"{tmp}/nginx.conf"],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=stderr)


def stop(proc):
    """Ends nginx gracefully (SIGQUIT), killed if it has not ended in 10 s."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGQUIT)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
