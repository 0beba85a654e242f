"""The configurations of the benchmark's servers: the back-end (an nginx of its own) and the
three proxies, each set up to do what frontd does for the same requests.

Per proxied request, all three: route by host; open a new HTTP/1.1 connection to the back-end
(no upstream keep-alive) without asking the back-end to close it (no "Connection: close": the
side that closes first keeps the TIME_WAIT, which on the back-end's listening port would cost
the proxy nothing), and close it once the reply has been read; pass the client's Host; drop
hop-by-hop headers; append the client's address to X-Forwarded-For; add the three CORS headers
and set "Permissions-Policy: interest-cohort=()" on the reply; point a back-end Location back
at the client's host; stream the reply (no buffering of whole replies; a 32 KiB copy buffer);
tunnel a WebSocket upgrade. Answered by the proxy itself: 404 for an unknown host, 303 for the
redirect host, 200 with the CORS headers to an OPTIONS preflight.

How each closes that connection is its own: HAProxy and frontd reset it once the reply is
complete, so neither keeps a TIME_WAIT; nginx sends a FIN and keeps one per request, which
nothing in its configuration changes.
"""
from dataclasses import dataclass

REDIRECT_HOST = "redir.test"
UNKNOWN_HOST = "unknown.test"
TUNNEL_HOST = "tunnel.test"   # the WebSocket back-end's host: bench/tunnel.c sends it
REDIRECT_TO = "https://example.org/app/"
CORS = [
    ("Access-Control-Allow-Origin", "*"),
    ("Access-Control-Allow-Headers", "X-Auth-Token, content-type, Content-Type"),
    ("Access-Control-Allow-Methods", "GET, POST, PUT, OPTIONS, TRACE, PATCH, HEAD, DELETE"),
]
POLICY = ("Permissions-Policy", "interest-cohort=()")


@dataclass
class Ports:
    backend: int   # the nginx back-end: /small and /large
    tunnels: int   # the WebSocket back-end (bench/tunnel.c): /echo and /sink
    plain: dict    # proxy name -> its plain HTTP port
    tls: dict      # proxy name -> its HTTPS port (HTTP/2 and HTTP/1.1 by ALPN)


def nginx_main(work, name, workers, files):
    """What both nginx instances say before their http block: workers, descriptors, files."""
    return f"""
worker_processes {workers};
worker_rlimit_nofile {files};
pid {work}/{name}.pid;
error_log {work}/{name}-error.log;
events {{ worker_connections {files - 100}; }}"""


def backend_nginx(work, port, workers, files):
    """The back-end: a 1 KiB page (/small) and the large file (/large) from the work folder."""
    return nginx_main(work, "backend", workers, files) + f"""
http {{
  access_log off;
  sendfile on;
  keepalive_requests 1000000;
  default_type application/octet-stream;
  client_body_temp_path {work}/tmp; proxy_temp_path {work}/tmp; fastcgi_temp_path {work}/tmp;
  uwsgi_temp_path {work}/tmp; scgi_temp_path {work}/tmp;
  server {{ listen 127.0.0.1:{port} backlog=4096; root {work}/www; }}
}}
"""


def nginx_proxy(work, ports, workers, files):
    cors = "".join(f'    add_header {k} "{v}" always;\n' for k, v in CORS + [POLICY])
    return nginx_main(work, "nginx", workers, files) + f"""
http {{
  access_log off;
  # frontd keeps a client connection for any number of requests; nginx's default of 1000
  # would have wrk and h2load reconnect (and redo TLS handshakes) every 1000 requests.
  keepalive_requests 100000000;
  keepalive_timeout 300s;
  client_body_temp_path {work}/tmp; proxy_temp_path {work}/tmp; fastcgi_temp_path {work}/tmp;
  uwsgi_temp_path {work}/tmp; scgi_temp_path {work}/tmp;
  ssl_certificate {work}/cert.pem; ssl_certificate_key {work}/key.pem;
  # nginx 1.22 offers TLS 1.3 only when asked; frontd and HAProxy negotiate it with every client.
  ssl_protocols TLSv1.2 TLSv1.3;
  # No "Connection" at all to the back-end unless the client asks to switch protocols.
  map $http_upgrade $connection_upgrade {{ default upgrade; "" ""; }}
  server {{   # no endpoint for the host: 404
    listen 127.0.0.1:{ports.plain['nginx']} default_server backlog=4096;
    listen 127.0.0.1:{ports.tls['nginx']} ssl http2 default_server backlog=4096;
    default_type "text/plain; charset=utf-8";
    add_header X-Content-Type-Options nosniff always;
    return 404 "404 page not found\\n";
  }}
  server {{   # the redirect endpoint
    listen 127.0.0.1:{ports.plain['nginx']};
    listen 127.0.0.1:{ports.tls['nginx']} ssl http2;
    server_name {REDIRECT_HOST};
    return 303 {REDIRECT_TO};
  }}
  server {{   # the WebSocket endpoint
    listen 127.0.0.1:{ports.plain['nginx']};
    server_name {TUNNEL_HOST};
    location / {{
{cors}      proxy_hide_header Permissions-Policy;
      proxy_pass http://127.0.0.1:{ports.tunnels};
      proxy_http_version 1.1;
      proxy_set_header Host $http_host;
      proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;
      proxy_set_header Upgrade $http_upgrade;
      proxy_set_header Connection $connection_upgrade;
      proxy_buffering off;
      proxy_buffer_size 32k;
      proxy_buffers 4 32k;
      proxy_read_timeout 300s;
    }}
  }}
  server {{   # the forwarding endpoint
    listen 127.0.0.1:{ports.plain['nginx']};
    listen 127.0.0.1:{ports.tls['nginx']} ssl http2;
    server_name 127.0.0.1;
    location / {{
{cors}      proxy_hide_header Permissions-Policy;
      default_type text/plain;
      if ($request_method = OPTIONS) {{ return 200; }}
      proxy_pass http://127.0.0.1:{ports.backend};
      proxy_http_version 1.1;           # no upstream block, no keepalive: a new connection each
      proxy_set_header Host $http_host;
      proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;
      proxy_set_header Upgrade $http_upgrade;
      proxy_set_header Connection $connection_upgrade;
      proxy_buffering off;
      proxy_buffer_size 32k;            # the copy buffer, as frontd's
      proxy_buffers 4 32k;              # (unused when not buffering; must be larger)
      proxy_read_timeout 300s;
    }}
  }}
}}
"""


def haproxy(work, ports, threads, files):
    hosts = f"127.0.0.1:{ports.plain['haproxy']} 127.0.0.1:{ports.tls['haproxy']}"
    cors = "".join(f'  http-response add-header {k} "{v}"\n' for k, v in CORS)
    preflight = " ".join(f'hdr {k} "{v}"' for k, v in CORS)
    backend = f"127.0.0.1:{ports.backend}"
    return f"""
global
  nbthread {threads}
  maxconn {(files - 100) // 2}
  tune.bufsize 32768                     # the copy buffer, as frontd's
  ssl-default-bind-options ssl-min-ver TLSv1.2
defaults
  mode http
  timeout connect 5s
  timeout client 300s
  timeout server 300s
  timeout tunnel 300s
  timeout http-keep-alive 300s
  option http-server-close               # a new back-end connection for every request,
  option http-pretend-keepalive          # and no "Connection: close" on the request to it
  option forwardfor                      # X-Forwarded-For
frontend front
  bind 127.0.0.1:{ports.plain['haproxy']} backlog 4096
  bind 127.0.0.1:{ports.tls['haproxy']} ssl crt {work}/combined.pem alpn h2,http/1.1 backlog 4096
  acl forward hdr(host) -i {hosts}
  acl redirect hdr(host) -i {REDIRECT_HOST}
  acl tunnel hdr(host) -i {TUNNEL_HOST}
  http-request redirect location {REDIRECT_TO} code 303 if redirect
  http-request return status 404 content-type "text/plain; charset=utf-8" string "404 page not found\\n" hdr X-Content-Type-Options nosniff if !forward !tunnel
  http-request return status 200 hdr Content-Type text/plain {preflight} if METH_OPTIONS
  http-request set-var(txn.host) req.hdr(host)
  use_backend tunnels if tunnel
  default_backend app
backend app
  server app {backend}
{cors}  http-response set-header {POLICY[0]} "{POLICY[1]}"
  http-response replace-header Location ^(.*)127\\.0\\.0\\.1:{ports.backend}(.*)$ \\1%[var(txn.host)]\\2
backend tunnels
  server tunnels 127.0.0.1:{ports.tunnels}
{cors}  http-response set-header {POLICY[0]} "{POLICY[1]}"
"""


def frontd_yaml(ports, name="frontd"):
    """One entry per listener (the host value carries the port), the redirect and WebSocket
    hosts, and nothing for the unknown host."""
    lines = ["domains:"]
    for port in (ports.plain[name], ports.tls[name]):
        lines.append(f'  .0.0.1:{port}: {{"127": {{to: "http://127.0.0.1:{ports.backend}"}}}}')
    label, domain = REDIRECT_HOST.split(".", 1)
    tunnel = TUNNEL_HOST.split(".", 1)[0]
    lines.append(f'  .{domain}:')
    lines.append(f'    {label}: {{to: "{REDIRECT_TO}", redir: yes}}')
    lines.append(f'    {tunnel}: {{to: "http://127.0.0.1:{ports.tunnels}"}}')
    return "\n".join(lines) + "\n"
