<?php
// A small PHP site page behind the module and Debian's php-fpm (tests/e2e/php_fpm_site.py): a form,
// a cookie, a redirect, the host the client asked for and whether the request came over TLS, in
// the way PHP applications commonly test it.
$secure = !empty($_SERVER['HTTPS']) && $_SERVER['HTTPS'] !== 'off';
$action = $_GET['do'] ?? '';
if ($action === 'redirect') {
  header('Location: /site.php?do=landed', true, 303);
  exit;
}
if ($action === 'remember') {
  setcookie('visitor', 'Ann Smith');
}
header('Content-Type: text/plain');
echo 'host=' . ($_SERVER['HTTP_HOST'] ?? '') . "\n";
echo 'secure=' . ($secure ? 'yes' : 'no') . "\n";
echo 'method=' . $_SERVER['REQUEST_METHOD'] . "\n";
echo 'name=' . ($_POST['name'] ?? '') . "\n";
echo 'visitor=' . ($_COOKIE['visitor'] ?? '') . "\n";
echo 'action=' . $action . "\n";
echo 'script=' . $_SERVER['SCRIPT_FILENAME'] . "\n";
echo 'document_root=' . $_SERVER['DOCUMENT_ROOT'] . "\n";
