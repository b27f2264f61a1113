<?php
// The distribution's php-cgi and php-fpm behind the module: answers by the query string, as every
// peer of tests/e2e/native_peers.py does (see its docstring).
$query = $_SERVER['QUERY_STRING'] ?? '';
if ($query === 'early') {
  http_response_code(403);
  header('Content-Type: text/plain');
  echo "forbidden\n";
  exit;
}
$body = file_get_contents('php://input');
if ($query === 'stderr') {
  error_log("peer error line one\npeer error line two");
  header('Content-Type: text/plain');
  echo "logged\n";
} elseif ($query === 'raw') {
  header('Content-Type: application/octet-stream');
  echo $body;
} elseif ($query === 'headers') {
  http_response_code(201);
  setcookie('a', '1');
  setcookie('b', '2');
  header('X-Native: php');
  header('Content-Type: text/plain');
  echo "created\n";
} elseif ($query === 'location') {
  header('Location: /elsewhere');
} else {
  header('Content-Type: text/plain');
  foreach ($_SERVER as $name => $value) {
    if (is_string($value) && strtoupper($name) === $name) echo "$name=$value\n";
  }
  echo 'body-length=' . strlen($body) . "\n";
}
