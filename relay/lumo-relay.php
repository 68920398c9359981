<?php
// LumoKit relay: lets a LumoKit client reach a MySQL or MariaDB server whose
// port only this web server can see (the HTTP tunnel of a TMySQLConnection
// with the protocol mpHttp and HttpUrl pointing at this script).
//
// How it works: the client's connect request (a=c) opens the TCP
// connection to the database and keeps running as the relay; it listens on
// a local socket in a private folder and serves the client's other requests
// (test t, read r, write w, lease l, close x), which reach it through that
// socket. A relay that hears nothing for its lease time closes the database
// connection and ends. Every reply begins with "OK:" or "ER:".
//
// It connects only to the hosts and ports listed below and, when a user is
// set, answers only requests with that HTTP Basic user and password. It is
// not an open proxy. Serve it over https: a plain http tunnel carries the
// whole database session, passwords of the MySQL login aside, in clear.

// ---- settings ----
// Database servers the relay may connect to, as "host:port".
$LUMO_RELAY_ALLOW = ['127.0.0.1:3306'];
// HTTP Basic credentials every request must carry (none when the user is empty).
$LUMO_RELAY_USER = '';
$LUMO_RELAY_PASSWORD = '';
// Seconds a relay lives without hearing from its client (at least 2).
$LUMO_RELAY_LEASE = 60;
// Folder for the relays' sockets and state; empty: a private folder in the
// system's temporary folder.
$LUMO_RELAY_DIR = '';
// ---- end of settings ----

const LUMO_READ_MAX = 1048576;      // bytes one read reply carries at most
const LUMO_BUFFER_MAX = 16777216;   // server bytes kept before the relay stops reading
const LUMO_START_WAIT = 20;         // seconds a test request waits for its relay

// The client may go while the relay runs; a warning in a reply would break
// the protocol (it goes to the server's log instead).
ignore_user_abort(true);
set_time_limit(0);
ini_set('display_errors', '0');

function lumo_reply($text)
{
    header('Content-Type: application/octet-stream');
    header('Cache-Control: no-store');
    header('Content-Length: ' . strlen($text));
    echo $text;
    exit;
}

function lumo_fail($why)
{
    lumo_reply('ER:' . $why);
}

function lumo_check_credentials($user, $password)
{
    if ($user === '') {
        return;
    }
    $givenUser = $_SERVER['PHP_AUTH_USER'] ?? null;
    $givenPassword = $_SERVER['PHP_AUTH_PW'] ?? '';
    if ($givenUser === null) {
        $header = $_SERVER['HTTP_AUTHORIZATION'] ?? ($_SERVER['REDIRECT_HTTP_AUTHORIZATION'] ?? '');
        if (stripos($header, 'Basic ') === 0) {
            $pair = base64_decode(substr($header, 6), true);
            if ($pair !== false && strpos($pair, ':') !== false) {
                [$givenUser, $givenPassword] = explode(':', $pair, 2);
            }
        }
    }
    if ($givenUser === null || !hash_equals($user, (string)$givenUser) || !hash_equals($password, (string)$givenPassword)) {
        header('WWW-Authenticate: Basic realm="lumo-relay"');
        http_response_code(401);
        lumo_fail('Access denied');
    }
}

// The private folder of the relays: made with mode 0700, never a link, and
// owned by the user the script runs as.
function lumo_dir($configured)
{
    $uid = function_exists('posix_geteuid') ? posix_geteuid() : getmyuid();
    $dir = $configured !== '' ? $configured : sys_get_temp_dir() . '/lumo-relay-' . $uid;
    if (!is_dir($dir)) {
        @mkdir($dir, 0700, true);
    }
    clearstatcache();
    if (is_link($dir) || !is_dir($dir) || fileowner($dir) !== $uid) {
        lumo_fail('The relay folder cannot be used');
    }
    return $dir;
}

function lumo_write_file($path, $text)
{
    $tmp = $path . '.tmp' . getmypid();
    if (@file_put_contents($tmp, $text) === false || !@rename($tmp, $path)) {
        @unlink($tmp);
        return false;
    }
    return true;
}

function lumo_read_exact($stream, $n)
{
    $data = '';
    while (strlen($data) < $n) {
        $chunk = fread($stream, $n - strlen($data));
        if ($chunk === false || $chunk === '') {
            if (feof($stream) || $chunk === false) {
                return null;
            }
            continue;
        }
        $data .= $chunk;
    }
    return $data;
}

function lumo_write_all($stream, $data)
{
    while ($data !== '') {
        $n = fwrite($stream, $data);
        if ($n === false || $n === 0) {
            return false;
        }
        $data = substr($data, $n);
    }
    return true;
}

// Frames on the local socket: one byte (command, or "O"/"E" in replies),
// the length as 4 bytes big-endian, then the data.
function lumo_send_frame($stream, $kind, $data)
{
    return lumo_write_all($stream, $kind . pack('N', strlen($data)) . $data);
}

function lumo_read_frame($stream)
{
    $head = lumo_read_exact($stream, 5);
    if ($head === null) {
        return null;
    }
    $length = unpack('N', substr($head, 1))[1];
    if ($length > 64 * 1048576) {
        return null;
    }
    $data = $length > 0 ? lumo_read_exact($stream, $length) : '';
    return $data === null ? null : [$head[0], $data];
}

// Removes what relays that died left behind.
function lumo_sweep($dir)
{
    foreach (glob($dir . '/c*') ?: [] as $file) {
        if (@filemtime($file) < time() - 600) {
            @unlink($file);
        }
    }
    foreach (glob($dir . '/r*.sock') ?: [] as $socket) {
        $probe = @stream_socket_client('unix://' . $socket, $errno, $errstr, 1);
        if ($probe === false) {
            @unlink($socket);
        } else {
            fclose($probe);
        }
    }
}

// The connect request: opens the database connection and runs the relay
// until its client closes it, its lease runs out or the server goes.
function lumo_connect($dir, $allow, $lease)
{
    $id = $_GET['id'] ?? '';
    $host = $_GET['s'] ?? '';
    $port = $_GET['p'] ?? '';
    if (!preg_match('/^[0-9]{1,7}_[0-9]{1,7}$/', $id)) {
        lumo_fail('Invalid request');
    }
    $statusFile = $dir . '/c' . $id;
    $refuse = function ($why) use ($statusFile) {
        lumo_write_file($statusFile, 'ER:' . $why);
        lumo_fail($why);
    };
    if (!preg_match('/^[0-9]{1,5}$/', $port) || (int)$port < 1 || (int)$port > 65535) {
        $refuse('Invalid port');
    }
    $allowed = false;
    foreach ($allow as $entry) {
        if (strcasecmp($entry, $host . ':' . $port) === 0) {
            $allowed = true;
        }
    }
    if (!$allowed) {
        $refuse('Host ' . $host . ':' . $port . ' is not allowed');
    }
    lumo_sweep($dir);
    $address = strpos($host, ':') !== false ? '[' . $host . ']' : $host;
    $server = @stream_socket_client('tcp://' . $address . ':' . $port, $errno, $errstr, 10);
    if ($server === false) {
        $refuse('Cannot connect to ' . $host . ':' . $port . ': ' . $errstr);
    }
    stream_set_blocking($server, false);

    $relayId = 0;
    $listener = false;
    for ($try = 0; $try < 5 && $listener === false; $try++) {
        $relayId = random_int(1, 2147483647);
        $socketPath = $dir . '/r' . $relayId . '.sock';
        $old = umask(0077);
        $listener = @stream_socket_server('unix://' . $socketPath, $errno, $errstr);
        umask($old);
    }
    if ($listener === false) {
        fclose($server);
        $refuse('Cannot open the relay socket: ' . $errstr);
    }
    @chmod($socketPath, 0600);
    lumo_write_file($statusFile, 'OK:' . $relayId . "\n" . $lease . "\n");

    lumo_relay($server, $listener, $lease);

    fclose($listener);
    @unlink($socketPath);
    @unlink($statusFile);
    lumo_reply('OK:');
}

function lumo_relay($server, $listener, $lease)
{
    $fromServer = '';      // server bytes not yet read by the client
    $toServer = '';        // client bytes not yet sent to the server
    $serverOpen = true;
    $reader = null;        // a read request waiting for server bytes
    $writer = null;        // a write request waiting until its bytes are sent
    $lastHeard = microtime(true);
    for (;;) {
        $now = microtime(true);
        if ($reader === null && $writer === null && $now - $lastHeard >= $lease) {
            break;  // the lease ran out
        }
        if ($reader !== null && ($fromServer !== '' || !$serverOpen)) {
            if ($fromServer !== '') {
                $chunk = substr($fromServer, 0, LUMO_READ_MAX);
                $fromServer = (string)substr($fromServer, strlen($chunk));
                lumo_send_frame($reader, 'O', $chunk);
                fclose($reader);
                $reader = null;
                $lastHeard = microtime(true);
            } else {
                lumo_send_frame($reader, 'E', 'The server closed the connection');
                fclose($reader);
                break;
            }
        }
        $read = [$listener];
        if ($serverOpen && strlen($fromServer) < LUMO_BUFFER_MAX) {
            $read[] = $server;
        }
        $write = $toServer !== '' && $serverOpen ? [$server] : [];
        $except = null;
        $wait = $reader !== null || $writer !== null ? 1.0 : max(0.0, min(1.0, $lease - ($now - $lastHeard)));
        $ready = @stream_select($read, $write, $except, (int)$wait, (int)(($wait - (int)$wait) * 1000000));
        if ($ready === false) {
            break;
        }
        if (in_array($server, $write, true)) {
            $n = @fwrite($server, $toServer);
            if ($n === false) {
                $serverOpen = false;
            } else {
                $toServer = (string)substr($toServer, $n);
            }
        }
        if ($writer !== null && ($toServer === '' || !$serverOpen)) {
            if ($toServer === '') {
                lumo_send_frame($writer, 'O', '');
            } else {
                lumo_send_frame($writer, 'E', 'The server closed the connection');
            }
            fclose($writer);
            $writer = null;
            $lastHeard = microtime(true);
        }
        if (in_array($server, $read, true)) {
            $data = @fread($server, 65536);
            if ($data === false || ($data === '' && feof($server))) {
                $serverOpen = false;
            } else {
                $fromServer .= $data;
            }
        }
        if (!$serverOpen && $fromServer === '' && $reader === null && $writer === null) {
            break;  // nothing more can come: the relay ends
        }
        if (in_array($listener, $read, true)) {
            $client = @stream_socket_accept($listener, 5);
            if ($client === false) {
                continue;
            }
            stream_set_timeout($client, 30);
            $frame = lumo_read_frame($client);
            if ($frame === null) {
                fclose($client);
                continue;
            }
            [$command, $data] = $frame;
            $lastHeard = microtime(true);
            if ($command === 'r') {
                $reader = $client;
            } elseif ($command === 'w') {
                $toServer .= $data;
                $writer = $client;
            } elseif ($command === 'l') {
                lumo_send_frame($client, 'O', '');
                fclose($client);
            } elseif ($command === 'x') {
                lumo_send_frame($client, 'O', '');
                fclose($client);
                break;
            } else {
                lumo_send_frame($client, 'E', 'Unknown command');
                fclose($client);
            }
        }
    }
    foreach ([$reader, $writer] as $waiting) {
        if ($waiting !== null) {
            lumo_send_frame($waiting, 'E', 'The relay has closed');
            fclose($waiting);
        }
    }
    fclose($server);
}

// The test request: the relay identifier and lease time of the relay that
// the connect request of the same client identifier started.
function lumo_test($dir)
{
    $id = $_GET['id'] ?? '';
    if (!preg_match('/^[0-9]{1,7}_[0-9]{1,7}$/', $id)) {
        lumo_fail('Invalid request');
    }
    $statusFile = $dir . '/c' . $id;
    $until = microtime(true) + LUMO_START_WAIT;
    while (!is_file($statusFile)) {
        if (microtime(true) >= $until) {
            lumo_fail('The relay did not start');
        }
        usleep(20000);
    }
    $status = (string)@file_get_contents($statusFile);
    @unlink($statusFile);
    lumo_reply($status);
}

// Read, write, lease and close: handed to the relay through its socket.
function lumo_forward($dir, $command)
{
    $relayId = $_GET['port'] ?? '';
    if (!preg_match('/^[0-9]{1,10}$/', $relayId)) {
        lumo_fail('Invalid request');
    }
    $socketPath = $dir . '/r' . $relayId . '.sock';
    $relay = @stream_socket_client('unix://' . $socketPath, $errno, $errstr, 5);
    if ($relay === false) {
        lumo_fail('No such relay');
    }
    // A read waits as long as the server takes to answer.
    stream_set_timeout($relay, 86400 * 7);
    $data = '';
    if ($command === 'w') {
        $data = (string)file_get_contents('php://input');
        if ($data === '') {
            lumo_fail('Nothing to write');
        }
    }
    if (!lumo_send_frame($relay, $command, $data)) {
        lumo_fail('The relay has closed');
    }
    $frame = lumo_read_frame($relay);
    fclose($relay);
    if ($frame === null) {
        lumo_fail('The relay has closed');
    }
    lumo_reply(($frame[0] === 'O' ? 'OK:' : 'ER:') . $frame[1]);
}

lumo_check_credentials($LUMO_RELAY_USER, $LUMO_RELAY_PASSWORD);
if ((int)$LUMO_RELAY_LEASE < 2) {
    lumo_fail('The relay\'s lease time must be at least 2 seconds');
}
$dir = lumo_dir($LUMO_RELAY_DIR);
$command = $_GET['a'] ?? '';
switch ($command) {
    case 'c':
        lumo_connect($dir, $LUMO_RELAY_ALLOW, (int)$LUMO_RELAY_LEASE);
        break;
    case 't':
        lumo_test($dir);
        break;
    case 'r':
    case 'w':
    case 'l':
    case 'x':
        lumo_forward($dir, $command);
        break;
    default:
        lumo_fail('Unknown command');
}
