# Sourced by the bench scripts: a private nginx on 127.0.0.1 serving a folder, started in the
# foreground of a background job so that the script's cleanup can end it by its pid.
#
#   nginx_start WORK PORT ROOT [DIRECTIVES]
#
# WORK holds the configuration, the logs and nginx's temporary folders; DIRECTIVES go into the
# http block as they are (say "tcp_nopush on;"). Uses $NGINX (default /usr/sbin/nginx). Sets
# NGINX_PID and returns 0 once nginx answers on PORT; returns 1, with nginx ended, when it does
# not within 5 s. The error log is WORK/logs/error.log, nginx's own output WORK/logs/nginx.out.

nginx_start() {
    local work=$1 port=$2 root=$3 directives=${4:-} conf=$1/nginx.conf
    mkdir -p "$work/logs" "$work/tmp"
    {
        [[ $(id -u) == 0 ]] && echo "user root;"
        cat <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $work/nginx.pid;
error_log $work/logs/error.log warn;
events { worker_connections 256; }
http {
    access_log off;
    client_body_temp_path $work/tmp/body;
    proxy_temp_path $work/tmp/proxy;
    fastcgi_temp_path $work/tmp/fastcgi;
    uwsgi_temp_path $work/tmp/uwsgi;
    scgi_temp_path $work/tmp/scgi;
    default_type application/octet-stream;
    sendfile on;
    keepalive_timeout 60s;
    $directives
    server {
        listen 127.0.0.1:$port;
        server_name localhost;
        root $root;
        location / { }
    }
}
CONF
    } >"$conf"
    "${NGINX:-/usr/sbin/nginx}" -p "$work" -c "$conf" -e "$work/logs/error.log" >"$work/logs/nginx.out" 2>&1 &
    NGINX_PID=$!
    local i
    for i in $(seq 1 50); do
        if curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$port/"; then
            return 0
        fi
        kill -0 "$NGINX_PID" 2>/dev/null || break
        sleep 0.1
    done
    kill "$NGINX_PID" 2>/dev/null || true
    wait "$NGINX_PID" 2>/dev/null || true
    NGINX_PID=
    return 1
}
