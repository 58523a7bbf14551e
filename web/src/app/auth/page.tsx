// The sign-in page.
export default function Page() {
  return <div className="p-6" data-page="auth" />;
}
